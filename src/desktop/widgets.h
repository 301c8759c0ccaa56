#pragma once

#include <QCheckBox>
#include <QScrollArea>
#include <QColor>
#include <QString>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace hopwatch
{

// A check box drawn in the app's own look: an 18 px rounded box, light fill and dark mark when checked,
// and a blue ring around box and text while it has the keyboard's focus.
class CheckBox : public QCheckBox
{
    Q_OBJECT

public:
    static constexpr int BOX = 18;
    static constexpr int GAP = 6;
    static inline const QColor FOCUS{0x75, 0xba, 0xff};

    CheckBox(const QString& text, int minimum_width, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int minimum_width_;
    bool hover_ = false;
    // Focus that came from the keyboard shows a ring; a click does not (as a browser's :focus-visible).
    bool keyboard_focus_ = false;
};

// The window's content: it fills the window and scrolls only when the window is smaller than the
// content's minimum. (QScrollArea's own resizing keeps a word-wrapped content at its preferred
// height, so it would scroll long before anything needed to give way.)
class ContentScroll : public QScrollArea
{
    Q_OBJECT

public:
    explicit ContentScroll(QWidget* parent = nullptr);
    void set_content(QWidget* content);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fit();
};

// A card: rounded panel with a title row above its body.
struct Card
{
    QFrame* frame = nullptr;
    QLabel* title = nullptr;
    QWidget* header = nullptr; // the title row; a ping view adds its tabs here
    QWidget* body = nullptr;
    QVBoxLayout* body_layout = nullptr;
};

Card make_card(const QString& title, QWidget* parent);

// Buttons of the window: primary ones are green.
QPushButton* make_button(const QString& text, int width, bool primary, QWidget* parent);

// Read-only output box: Consolas 12 on the dark field, no wrapping.
QPlainTextEdit* make_output_box(int height, QWidget* parent);

// The style sheet shared by the window's widgets.
QString window_style_sheet();

} // namespace hopwatch
