#pragma once

#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QWidget;

namespace hopwatch
{

// The app's own hover tooltip: opens 450 ms after the pointer enters the widget, closes when it leaves,
// a button is pressed on it or it goes away. Owned by the widget (a QObject child).
class Tooltip : public QObject
{
    Q_OBJECT

public:
    static constexpr int DELAY_MS = 450;
    static constexpr int WRAP_WIDTH = 360;
    // Texts from outside (a service's error) can be any length; what shows is bounded.
    static constexpr int MAX_LINE = 300;
    static constexpr int MAX_LINES = 12;

    Tooltip(QWidget* widget, QString text);
    Tooltip(QWidget* widget, std::function<QString()> text);
    ~Tooltip() override;

    // The text as it would show now.
    QString text() const;

    // The open tooltip window, or null.
    QLabel* window() const { return window_.get(); }
    bool pending() const { return timer_.isActive(); }

    // Top-left corner for a tooltip of the given size: 12 right of and 18 below the pointer, kept 10 px
    // inside the screen's right and bottom edges and never beyond its left and top. It never covers the
    // pointer: without room below it goes 8 px above the pointer, without room there beside it.
    static QPoint position(QPoint mouse, QSize tooltip, QRect screen);

    // At most MAX_LINES lines of at most MAX_LINE characters, a cut line ending in an ellipsis.
    static QString shortened(const QString& text);

    // Opens the tooltip now at the pointer (what the timer does).
    void show_now();
    void close();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule();
    void cancel();
    void watch_presses(QObject* object);

    QWidget* widget_;
    std::function<QString()> text_;
    QTimer timer_;
    std::unique_ptr<QLabel> window_;
};

// The tooltip attached to widget, or null.
Tooltip* tooltip_of(const QWidget* widget);

} // namespace hopwatch
