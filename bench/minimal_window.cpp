// The anchor for the window start-up benchmark: the least a Qt Widgets program does to show a
// window, quitting once its first frame is painted, as hopwatch does under the same variable.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace
{

class QuitAfterFirstFrame : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
        {
            watched->removeEventFilter(this);
            std::fputs("first frame\n", stdout);
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Hello"), &window));
    window.resize(900, 540);
    QuitAfterFirstFrame quit_after_first_frame;
    if (std::getenv("HOPWATCH_EXIT_AFTER_FIRST_FRAME") != nullptr)
        window.installEventFilter(&quit_after_first_frame);
    window.show();
    return QApplication::exec();
}
