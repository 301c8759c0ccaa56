#include "desktop/tooltip.h"

#include "desktop/theme.h"

#include <QCursor>
#include <QEvent>
#include <QStringList>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace hopwatch
{

namespace
{

constexpr int PAD_X = 8;
constexpr int PAD_Y = 6;
constexpr int BORDER = 1;

} // namespace

Tooltip::Tooltip(QWidget* widget, QString text)
    : Tooltip(widget, std::function<QString()>([text = std::move(text)] { return text; }))
{}

Tooltip::Tooltip(QWidget* widget, std::function<QString()> text)
    : QObject(widget), widget_(widget), text_(std::move(text))
{
    setObjectName("tooltip");
    timer_.setSingleShot(true);
    timer_.setInterval(DELAY_MS);
    connect(&timer_, &QTimer::timeout, this, &Tooltip::show_now);
    widget_->installEventFilter(this);
    // Presses land on child widgets such as a text box's viewport.
    watch_presses(widget_);
}

Tooltip::~Tooltip() = default;

void Tooltip::watch_presses(QObject* object)
{
    for (QObject* child : object->children())
    {
        if (child->isWidgetType())
        {
            child->installEventFilter(this);
            watch_presses(child);
        }
    }
}

QString Tooltip::text() const
{
    return text_();
}

QPoint Tooltip::position(QPoint mouse, QSize tooltip, QRect screen)
{
    const int right = screen.x() + screen.width() - 10;
    const int bottom = screen.y() + screen.height() - 10;
    int x = std::max(std::min(mouse.x() + 12, right - tooltip.width()), screen.x());
    int y = mouse.y() + 18;
    // Under the pointer the tooltip would take the hover from its widget and close at once: it goes
    // above the pointer instead, or beside it when neither fits.
    if (y + tooltip.height() > bottom)
    {
        y = mouse.y() - 8 - tooltip.height();
        if (y < screen.y())
        {
            y = std::max(bottom - tooltip.height(), screen.y());
            if (x <= mouse.x() && x + tooltip.width() > mouse.x())
                x = mouse.x() + 12 + tooltip.width() <= right ? mouse.x() + 12
                                                               : std::max(mouse.x() - 12 - tooltip.width(), screen.x());
        }
    }
    return {x, y};
}

QString Tooltip::shortened(const QString& text)
{
    QStringList lines = text.split('\n');
    if (lines.size() > MAX_LINES)
        lines = lines.mid(0, MAX_LINES);
    for (QString& line : lines)
        if (line.size() > MAX_LINE)
            line = line.left(MAX_LINE - 1) + QChar(0x2026);
    return lines.join('\n');
}

bool Tooltip::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type())
    {
    case QEvent::Enter:
        if (watched == widget_)
            schedule();
        break;
    case QEvent::Leave:
        if (watched == widget_)
            cancel();
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Hide:
        cancel();
        break;
    case QEvent::ChildAdded:
        watch_presses(watched);
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void Tooltip::schedule()
{
    cancel();
    timer_.start();
}

void Tooltip::cancel()
{
    timer_.stop();
    close();
}

void Tooltip::close()
{
    window_.reset();
}

void Tooltip::show_now()
{
    timer_.stop();
    const QString text = shortened(text_());
    if (text.isEmpty())
        return;
    window_ = std::make_unique<QLabel>(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    window_->setObjectName("tooltip_window");
    window_->setAttribute(Qt::WA_ShowWithoutActivating);
    window_->setFont(theme::ui_font_points(9));
    window_->setStyleSheet(QString("QLabel#tooltip_window { background: #303030; color: #eeeeee;"
                                   " border: %1px solid #5a5a5a; padding: %2px %3px; }")
                               .arg(BORDER)
                               .arg(PAD_Y)
                               .arg(PAD_X));
    window_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    window_->setTextFormat(Qt::PlainText);
    window_->setText(text);
    // The label's own size hint counts every glyph's full extent and the padding, so the last
    // character of the longest line is never cut; longer lines break at words at the wrap width.
    window_->setWordWrap(false);
    const int frame = 2 * (PAD_X + BORDER);
    const int natural = window_->sizeHint().width();
    window_->setWordWrap(natural > WRAP_WIDTH + frame);
    window_->setFixedWidth(std::min(natural, WRAP_WIDTH + frame));
    window_->adjustSize();
    const QPoint mouse = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(mouse);
    if (screen == nullptr)
        screen = widget_->screen();
    const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1920, 1080);
    window_->move(position(mouse, window_->size(), area));
    window_->show();
}

Tooltip* tooltip_of(const QWidget* widget)
{
    return widget == nullptr ? nullptr : widget->findChild<Tooltip*>("tooltip", Qt::FindDirectChildrenOnly);
}

} // namespace hopwatch
