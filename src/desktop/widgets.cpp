#include "desktop/widgets.h"

#include "desktop/theme.h"

#include <QFocusEvent>
#include <QFrame>
#include <QEvent>
#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace hopwatch
{

CheckBox::CheckBox(const QString& text, int minimum_width, QWidget* parent)
    : QCheckBox(text, parent), minimum_width_(minimum_width)
{
    setFont(theme::ui_font(12));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    setFixedHeight(28);
}

QSize CheckBox::sizeHint() const
{
    const int text_width = fontMetrics().horizontalAdvance(text());
    return {std::max(minimum_width_, BOX + GAP + text_width + 10), height()};
}

QSize CheckBox::minimumSizeHint() const
{
    return sizeHint();
}

bool CheckBox::hitButton(const QPoint& pos) const
{
    return rect().contains(pos);
}

void CheckBox::enterEvent(QEnterEvent* event)
{
    hover_ = true;
    update();
    QCheckBox::enterEvent(event);
}

void CheckBox::leaveEvent(QEvent* event)
{
    hover_ = false;
    update();
    QCheckBox::leaveEvent(event);
}

void CheckBox::focusInEvent(QFocusEvent* event)
{
    const Qt::FocusReason reason = event->reason();
    keyboard_focus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    update();
    QCheckBox::focusInEvent(event);
}

void CheckBox::focusOutEvent(QFocusEvent* event)
{
    keyboard_focus_ = false;
    update();
    QCheckBox::focusOutEvent(event);
}

void CheckBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(1, (height() - BOX) / 2.0, BOX, BOX);
    const bool checked = isChecked();
    QColor fill = checked ? QColor(0xdd, 0xdd, 0xdd) : Qt::transparent;
    QColor border = checked ? QColor(0xdd, 0xdd, 0xdd) : QColor(0x68, 0x68, 0x68);
    if (hover_ && isEnabled())
        fill = border = QColor(0x77, 0x77, 0x77);
    if (!isEnabled())
        border = QColor(0x48, 0x48, 0x48);
    QPainterPath path;
    path.addRoundedRect(box.adjusted(1, 1, -1, -1), 5, 5);
    painter.fillPath(path, fill);
    painter.setPen(QPen(border, 2));
    painter.drawPath(path);
    if (checked)
    {
        QPen mark(QColor(0x17, 0x17, 0x17), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(mark);
        const QPointF points[] = {{box.left() + 4.5, box.top() + 9.5},
                                  {box.left() + 7.5, box.top() + 12.5},
                                  {box.left() + 13.5, box.top() + 5.5}};
        painter.drawPolyline(points, 3);
    }
    painter.setPen(isEnabled() ? theme::TEXT : QColor(0x68, 0x68, 0x68));
    painter.setFont(font());
    const QRect text_area(BOX + GAP + 1, 0, width() - BOX - GAP - 1, height());
    QRect drawn;
    painter.drawText(text_area, Qt::AlignLeft | Qt::AlignVCenter, text(), &drawn);
    if (keyboard_focus_ && hasFocus())
    {
        // Around box and words, inside the widget: at 24 px high (compact) there is 3 px to spare.
        const qreal top = std::max(1.0, box.top() - 3);
        const QRectF ring(1, top, std::min<qreal>(drawn.right() + 4, width() - 2), std::min<qreal>(height() - 1 - top, box.height() + 6));
        painter.setPen(QPen(FOCUS, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(ring, 5, 5);
    }
}

ContentScroll::ContentScroll(QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    // Transparent, so that the window underneath still paints (and sees its first frame).
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    viewport()->installEventFilter(this);
}

void ContentScroll::set_content(QWidget* content)
{
    setWidget(content);
    // setWidget makes it opaque; the window underneath paints the background.
    content->setAutoFillBackground(false);
    content->installEventFilter(this);
    fit();
}

bool ContentScroll::eventFilter(QObject* watched, QEvent* event)
{
    const bool viewport_resized = watched == viewport() && event->type() == QEvent::Resize;
    const bool content_changed = watched == widget() && event->type() == QEvent::LayoutRequest;
    if (viewport_resized || content_changed)
        fit();
    return QScrollArea::eventFilter(watched, event);
}

void ContentScroll::fit()
{
    QWidget* content = widget();
    if (content == nullptr)
        return;
    const QLayout* layout = content->layout();
    const QSize least = layout != nullptr ? layout->totalMinimumSize() : content->minimumSizeHint();
    const int width = std::max(viewport()->width(), least.width());
    const int needed = layout != nullptr && layout->hasHeightForWidth() ? layout->totalMinimumHeightForWidth(width)
                                                                         : least.height();
    const QSize size(width, std::max(viewport()->height(), needed));
    if (content->size() != size)
        content->resize(size);
}

Card make_card(const QString& title, QWidget* parent)
{
    Card card;
    card.frame = new QFrame(parent); // Qt parents own their children
    card.frame->setObjectName("card");
    auto* layout = new QVBoxLayout(card.frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    card.header = new QWidget(card.frame);
    card.header->setObjectName("card_header");
    auto* header_layout = new QHBoxLayout(card.header);
    header_layout->setContentsMargins(14, 10, 14, 5);
    header_layout->setSpacing(8);
    card.title = new QLabel(title, card.header);
    card.title->setObjectName("card_title");
    card.title->setFont(theme::ui_font(12, true));
    card.title->setFixedHeight(20);
    card.title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header_layout->addWidget(card.title);
    header_layout->addStretch(1);
    layout->addWidget(card.header);

    card.body = new QWidget(card.frame);
    card.body->setObjectName("card_body");
    card.body_layout = new QVBoxLayout(card.body);
    card.body_layout->setContentsMargins(12, 0, 12, 12);
    card.body_layout->setSpacing(0);
    layout->addWidget(card.body, 1);
    return card;
}

QPushButton* make_button(const QString& text, int width, bool primary, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setProperty("primary", primary);
    button->setFont(theme::ui_font(12));
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumWidth(width);
    button->setFixedHeight(34);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QPlainTextEdit* make_output_box(int height, QWidget* parent)
{
    auto* box = new QPlainTextEdit(parent);
    box->setObjectName("output");
    box->setReadOnly(true);
    // Only the program writes it: an undo history would keep every line ever shown.
    box->setUndoRedoEnabled(false);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setFont(theme::mono_font(12));
    box->document()->setDocumentMargin(8);
    box->setMinimumHeight(height);
    box->setFrameShape(QFrame::NoFrame);
    return box;
}

QString window_style_sheet()
{
    return QStringLiteral(R"(
QMainWindow { background: #191919; }
QScrollArea#main_scroll { background: transparent; border: none; }
QFrame#card { background: #222222; border: 1px solid #393939; border-radius: 12px; }
QLabel#card_title { color: #aaaaaa; }
QLabel[status="true"] { color: #aaaaaa; }
QPushButton { background: #303030; color: #ededed; border: none; border-radius: 8px; padding: 0 10px; }
QPushButton:hover { background: #3e3e3e; }
QPushButton:disabled { color: #686868; }
QPushButton[primary="true"] { background: #238636; color: #ffffff; }
QPushButton[primary="true"]:hover { background: #2c974b; }
QPushButton[primary="true"]:disabled { color: #686868; }
QPushButton#indicator { padding: 2px; }
QPushButton#indicator:disabled { background: #303030; }
QPlainTextEdit#output { background: #1c1c1c; color: #dddddd; border: none; border-radius: 8px; }
QPlainTextEdit#targets { background: #2c2c2c; color: #ededed; border: 1px solid #414141; border-radius: 8px; }
QLineEdit#port_entry { background: #2c2c2c; color: #ededed; border: 1px solid #414141; border-radius: 7px;
                       padding: 0 6px; }
QLineEdit#port_entry:disabled { color: #686868; border-color: #333333; }
QLabel#port_label { color: #aaaaaa; }
QToolButton#graph_toggle { background: transparent; border: none; border-radius: 5px; }
QToolButton#graph_toggle:hover { background: #3b4654; }
QSplitter#panes { background: #191919; border: none; }
QSplitter#panes::handle { background: #191919; }
QScrollBar:vertical { background: transparent; width: 12px; margin: 3px 2px 3px 2px; }
QScrollBar:horizontal { background: transparent; height: 12px; margin: 2px 3px 2px 3px; }
QScrollBar::handle:vertical { background: #454545; border-radius: 4px; min-height: 24px; }
QScrollBar::handle:horizontal { background: #454545; border-radius: 4px; min-width: 24px; }
QScrollBar::handle:hover { background: #666666; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QAbstractScrollArea::corner { background: transparent; }
)");
}

} // namespace hopwatch
