#include "desktop/ping_view.h"

#include "ping/ping_runner.h"

#include "desktop/theme.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextBlock>
#include <QTextCursor>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace hopwatch
{

namespace
{

const QColor CHART_BACKGROUND(0x1c, 0x1c, 0x1c);
const QColor GRID(0x36, 0x36, 0x36);
const QColor AXIS_TEXT(0x99, 0x99, 0x99);
const QColor CAPTION(0xaa, 0xaa, 0xaa);
const QColor DETAILS_TEXT(0xee, 0xee, 0xee);
const QColor DETAILS_FILL(0x30, 0x30, 0x30);

// Qt measures in device-independent pixels, so the display scaling is already divided out.
constexpr double SCALING = 1.0;

constexpr int PLOT_LEFT = 44;
constexpr int PLOT_TOP = 22;
constexpr int PLOT_RIGHT_GAP = 14;
constexpr int PLOT_BOTTOM_GAP = 28;

QString from_utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Fixed decimals, rounding the exact value as printf does (ties to even), e.g. 30.666 -> "31".
QString fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return QString::fromLatin1(text);
}

std::optional<double> round_trip(const Json& record)
{
    const auto it = record.find("ms");
    if (it == record.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

QString text_of(const Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return {};
    if (it->is_string())
        return from_utf8(it->get<std::string>());
    return from_utf8(it->dump());
}

// Qt objects the view made go with it, unless their parent took them first.
template <typename T> void destroy(QPointer<T>& object)
{
    delete object.data();
    object.clear();
}

#if defined(__GNUC__) && defined(__x86_64__)
#define HOPWATCH_CHART_AVX2 1

bool has_avx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// The covered pixel columns of four spans (lefts and rights of rows y to y + 3), as `covered` finds them
// one at a time: the same operations in the same order, so the same pixels.
__attribute__((target("avx2"), always_inline)) inline void covered4(__m256d left, __m256d right, int limit, int* first,
                                                                    int* last)
{
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d low = _mm256_set1_pd(-1.0);
    const __m256d high = _mm256_set1_pd(static_cast<double>(limit));
    const __m256d from = _mm256_min_pd(_mm256_max_pd(_mm256_sub_pd(left, half), low), high);
    const __m256d to = _mm256_min_pd(_mm256_max_pd(_mm256_sub_pd(right, half), low), high);
    __m128i start = _mm256_cvttpd_epi32(from);
    __m128i end = _mm256_cvttpd_epi32(to);
    // first < from: one up; last > to: one down (the comparison masks are -1 where true).
    const __m128i up = _mm256_cvtpd_epi32(
        _mm256_and_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(start), from, _CMP_LT_OQ), _mm256_set1_pd(1.0)));
    const __m128i down =
        _mm256_cvtpd_epi32(_mm256_and_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(end), to, _CMP_GT_OQ), _mm256_set1_pd(1.0)));
    start = _mm_max_epi32(_mm_add_epi32(start, up), _mm_setzero_si128());
    end = _mm_min_epi32(_mm_sub_epi32(end, down), _mm_set1_epi32(limit - 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(first), start);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), end);
}

// Rows y to y + 3 of the span between two edges x = base + centre * slope.
__attribute__((target("avx2"), always_inline)) inline void
edge_spans4(double base0, double slope0, double base1, double slope1, int y, int limit, int* first, int* last)
{
    const __m256d centre = _mm256_set_pd(y + 3.5, y + 2.5, y + 1.5, y + 0.5);
    const __m256d x0 = _mm256_add_pd(_mm256_set1_pd(base0), _mm256_mul_pd(centre, _mm256_set1_pd(slope0)));
    const __m256d x1 = _mm256_add_pd(_mm256_set1_pd(base1), _mm256_mul_pd(centre, _mm256_set1_pd(slope1)));
    covered4(_mm256_min_pd(x1, x0), _mm256_max_pd(x1, x0), limit, first, last);
}

// Rows y to y + 3 of a disc.
__attribute__((target("avx2"), always_inline)) inline void disc_spans4(double x, double cy, double radius, int y,
                                                                       int limit, int* first, int* last)
{
    const __m256d dy = _mm256_sub_pd(_mm256_set_pd(y + 3.5, y + 2.5, y + 1.5, y + 0.5), _mm256_set1_pd(cy));
    const __m256d r = _mm256_set1_pd(radius);
    const __m256d half =
        _mm256_sqrt_pd(_mm256_max_pd(_mm256_sub_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(dy, dy)), _mm256_setzero_pd()));
    const __m256d centre = _mm256_set1_pd(x);
    covered4(_mm256_sub_pd(centre, half), _mm256_add_pd(centre, half), limit, first, last);
}

// The spans of a band between two edges and of a disc, for LayerPainter::fill_rows.
struct EdgeSpans
{
    double base0, slope0, base1, slope1;
    int limit;
    __attribute__((target("avx2"))) void operator()(int y, int* first, int* last) const
    {
        edge_spans4(base0, slope0, base1, slope1, y, limit, first, last);
    }
};

struct DiscSpans
{
    double x, y, radius;
    int limit;
    __attribute__((target("avx2"))) void operator()(int row, int* first, int* last) const
    {
        disc_spans4(x, y, radius, row, limit, first, last);
    }
};
#endif

// Solid shapes on the supersampled plot layer. Pixels are covered when their centre is inside; the
// Lanczos reduction afterwards smooths the edges.
class LayerPainter
{
public:
    // Draws only into columns `first` to `last`.
    LayerPainter(QImage& image, int first, int last)
        : bits_(reinterpret_cast<QRgb*>(image.bits())), width_(image.width()), height_(image.height()),
          stride_(image.bytesPerLine() / 4), clip_first_(std::max(first, 0)), clip_last_(std::min(last, width_ - 1))
    {}

    void set_color(const QColor& color) { color_ = qPremultiply(color.rgba()); }

    // The pixels drawn so far lie in here; null when none.
    QRect drawn() const
    {
        if (drawn_bottom_ < 0)
            return {};
        return {QPoint(drawn_left_, drawn_top_), QPoint(drawn_right_, drawn_bottom_)};
    }

    // A convex polygon, corners in order.
    void fill_convex(const QPointF* corners, int count)
    {
        double top = corners[0].y();
        double bottom = top;
        double left = corners[0].x();
        double right = left;
        for (int i = 1; i < count; ++i)
        {
            top = std::min(top, corners[i].y());
            bottom = std::max(bottom, corners[i].y());
            left = std::min(left, corners[i].x());
            right = std::max(right, corners[i].x());
        }
        if (!reaches_clip(left, right))
            return;
        struct Edge
        {
            double top, bottom, x, slope;
        };
        std::array<Edge, 8> edges{};
        int used = 0;
        for (int i = 0; i < count && used < static_cast<int>(edges.size()); ++i)
        {
            const QPointF& a = corners[i];
            const QPointF& b = corners[(i + 1) % count];
            if (a.y() == b.y())
                continue; // a level edge adds nothing at pixel centres
            const double slope = (b.x() - a.x()) / (b.y() - a.y());
            edges[static_cast<std::size_t>(used++)] = {std::min(a.y(), b.y()), std::max(a.y(), b.y()),
                                                       a.x() - a.y() * slope, slope};
        }
        // Which edges a row crosses changes only where an edge starts or ends: pick them once per such
        // band instead of testing every edge on every row.
        std::array<double, 16> breaks{};
        int break_count = 0;
        for (int i = 0; i < used; ++i)
        {
            breaks[static_cast<std::size_t>(break_count++)] = edges[static_cast<std::size_t>(i)].top;
            breaks[static_cast<std::size_t>(break_count++)] = edges[static_cast<std::size_t>(i)].bottom;
        }
        for (int i = 1; i < break_count; ++i)
        {
            const double value = breaks[static_cast<std::size_t>(i)];
            int j = i;
            for (; j > 0 && breaks[static_cast<std::size_t>(j - 1)] > value; --j)
                breaks[static_cast<std::size_t>(j)] = breaks[static_cast<std::size_t>(j - 1)];
            breaks[static_cast<std::size_t>(j)] = value;
        }
        std::array<const Edge*, 8> active{};
        int active_count = 0;
        double band_end = std::numeric_limits<double>::lowest();
        const auto [first, last] = covered(top, bottom, height_);
        for (int y = first; y <= last; ++y)
        {
            const double centre = y + 0.5;
            if (centre >= band_end)
            {
                active_count = 0;
                for (int i = 0; i < used; ++i)
                {
                    const Edge& edge = edges[static_cast<std::size_t>(i)];
                    if (centre >= edge.top && centre < edge.bottom)
                        active[static_cast<std::size_t>(active_count++)] = &edge;
                }
                band_end = std::numeric_limits<double>::max();
                for (int i = 0; i < break_count; ++i)
                {
                    if (breaks[static_cast<std::size_t>(i)] > centre)
                    {
                        band_end = breaks[static_cast<std::size_t>(i)];
                        break;
                    }
                }
            }
            if (active_count == 0)
                continue;
#if defined(HOPWATCH_CHART_AVX2)
            if (active_count == 2 && has_avx2())
            {
                // The rest of the band in one go.
                y = fill_rows(y, last, band_end,
                              EdgeSpans{active[0]->x, active[0]->slope, active[1]->x, active[1]->slope, width_}) -
                    1;
                continue;
            }
#endif
            double left = active[0]->x + centre * active[0]->slope;
            double right = left;
            for (int i = 1; i < active_count; ++i)
            {
                const double x =
                    active[static_cast<std::size_t>(i)]->x + centre * active[static_cast<std::size_t>(i)]->slope;
                left = std::min(left, x);
                right = std::max(right, x);
            }
            span(y, left, right);
        }
    }

    void fill_disc(QPointF centre, double radius)
    {
        if (!reaches_clip(centre.x() - radius, centre.x() + radius))
            return;
        const auto [first, last] = covered(centre.y() - radius, centre.y() + radius, height_);
#if defined(HOPWATCH_CHART_AVX2)
        if (has_avx2())
        {
            fill_rows(first, last, std::numeric_limits<double>::max(),
                      DiscSpans{centre.x(), centre.y(), radius, width_});
            return;
        }
#endif
        for (int y = first; y <= last; ++y)
        {
            const double dy = y + 0.5 - centre.y();
            const double half = std::sqrt(std::max(0.0, radius * radius - dy * dy));
            span(y, centre.x() - half, centre.x() + half);
        }
    }

    // A line of the given width; round ends make round joins where lines meet.
    void line(QPointF from, QPointF to, double width, bool round)
    {
        const double half = width / 2;
        const QPointF d = to - from;
        const double length = std::hypot(d.x(), d.y());
        if (length > 0)
        {
            const QPointF normal(-d.y() / length * half, d.x() / length * half);
            const QPointF corners[] = {from + normal, to + normal, to - normal, from - normal};
            fill_convex(corners, 4);
        }
        if (round)
        {
            fill_disc(from, half);
            fill_disc(to, half);
        }
    }

private:
    // The first and last pixel, within 0 to limit - 1, whose centre lies between `from` and `to`. Plain
    // casts instead of std::ceil and std::floor, which are library calls on baseline x86-64 and run here
    // for every row of every shape.
    static std::pair<int, int> covered(double from, double to, int limit)
    {
        from = std::clamp(from - 0.5, -1.0, static_cast<double>(limit));
        to = std::clamp(to - 0.5, -1.0, static_cast<double>(limit));
        int first = static_cast<int>(from);
        if (first < from)
            ++first;
        int last = static_cast<int>(to);
        if (last > to)
            --last;
        return {std::max(first, 0), std::min(last, limit - 1)};
    }

    bool reaches_clip(double left, double right) const
    {
        return right >= clip_first_ && left <= clip_last_ + 1;
    }

#if defined(HOPWATCH_CHART_AVX2)
    // Rows `from` to at most `to` whose centres lie above `end`, four at a time; returns the row after the
    // last one drawn. The bounds and clip stay in locals: stores to the pixels could alias the members,
    // which the compiler would then load again for every row.
    template <typename Spans>
    __attribute__((target("avx2"))) int fill_rows(int from, int to, double end, const Spans& spans)
    {
        const int clip_first = clip_first_;
        const int clip_last = clip_last_;
        int top = drawn_top_;
        int bottom = drawn_bottom_;
        int left = drawn_left_;
        int right = drawn_right_;
        const __m256i colour = _mm256_set1_epi32(static_cast<int>(color_));
        int y = from;
        while (y <= to && y + 0.5 < end)
        {
            // Rows past the band or the shape are worked out too, but not drawn.
            int firsts[4];
            int lasts[4];
            spans(y, firsts, lasts);
            for (int i = 0; i < 4 && y <= to && y + 0.5 < end; ++i, ++y)
            {
                const int first = std::max(firsts[i], clip_first);
                const int last = std::min(lasts[i], clip_last);
                if (first > last)
                    continue;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                left = std::min(left, first);
                right = std::max(right, last);
                fill_avx2(bits_ + static_cast<qsizetype>(y) * stride_ + first, last - first + 1, colour);
            }
        }
        drawn_top_ = top;
        drawn_bottom_ = bottom;
        drawn_left_ = left;
        drawn_right_ = right;
        return y;
    }

    // Eight pixels per store, the last store overlapping.
    __attribute__((target("avx2"))) static void fill_avx2(QRgb* pixels, int count, __m256i colour)
    {
        if (count >= 8)
        {
            for (int i = 0; i + 8 < count; i += 8)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + i), colour);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + count - 8), colour);
        }
        else if (count >= 4)
        {
            const __m128i four = _mm256_castsi256_si128(colour);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), four);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + count - 4), four);
        }
        else
        {
            for (int i = 0; i < count; ++i)
                pixels[i] = static_cast<QRgb>(_mm256_cvtsi256_si32(colour));
        }
    }
#endif

    void span(int y, double left, double right)
    {
        const auto [first, last] = covered(left, right, width_);
        clipped_fill(y, first, last);
    }

    void clipped_fill(int y, int first, int last)
    {
        first = std::max(first, clip_first_);
        last = std::min(last, clip_last_);
        if (first > last)
            return;
        drawn_top_ = std::min(drawn_top_, y);
        drawn_bottom_ = std::max(drawn_bottom_, y);
        drawn_left_ = std::min(drawn_left_, first);
        drawn_right_ = std::max(drawn_right_, last);
        QRgb* row = bits_ + static_cast<qsizetype>(y) * stride_;
        fill(row + first, last - first + 1);
    }

    // Spans are a few to a few dozen pixels: whole vector stores, the last one overlapping.
    void fill(QRgb* pixels, int count) const
    {
#if defined(__SSE2__)
        if (count >= 4)
        {
            const __m128i four = _mm_set1_epi32(static_cast<int>(color_));
            for (int i = 0; i + 4 < count; i += 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i), four);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + count - 4), four);
            return;
        }
#endif
        std::fill(pixels, pixels + count, color_);
    }

    QRgb* bits_;
    int width_;
    int height_;
    qsizetype stride_;
    int clip_first_;
    int clip_last_;
    QRgb color_ = 0;
    int drawn_top_ = std::numeric_limits<int>::max();
    int drawn_bottom_ = -1;
    int drawn_left_ = std::numeric_limits<int>::max();
    int drawn_right_ = -1;
};

QBoxLayout* box_layout(QWidget* widget)
{
    return widget != nullptr ? qobject_cast<QBoxLayout*>(widget->layout()) : nullptr;
}

} // namespace

QImage graph_image()
{
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xbb, 0xbb, 0xbb), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF axes[] = {{9, 8}, {9, 54}, {57, 54}};
    painter.drawPolyline(axes, 3);
    painter.setPen(QPen(QColor(0x75, 0xba, 0xff), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF line[] = {{14, 43}, {26, 30}, {36, 37}, {50, 15}, {58, 24}};
    painter.drawPolyline(line, 5);
    return image;
}

void trim_text(QPlainTextEdit* box, int limit)
{
    QTextDocument* document = box->document();
    // Lines as the line number of the end position: one more than the line feeds.
    const int count = document->blockCount();
    if (count <= limit)
        return;
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::Start);
    cursor.setPosition(document->findBlockByNumber(count - limit - 1).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

QString tab_label(const std::string& host)
{
    const QString text = from_utf8(host);
    const QList<uint> points = text.toUcs4();
    if (points.size() <= 20)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 18) + QStringLiteral("…");
}

int tab_width(const QString& label)
{
    const auto length = static_cast<int>(label.toUcs4().size());
    return std::clamp(7 * length + 16, 70, 170);
}

// ---- tab strip

TabStrip::TabStrip(QWidget* parent) : QScrollArea(parent), content_(new QWidget(this))
{
    setObjectName("ping_tabs");
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(HEIGHT);
    setMinimumWidth(0);
    setStyleSheet(
        QStringLiteral("QScrollArea#ping_tabs, QWidget#ping_tabs_content { background: #222222; border: none; }"));
    content_->setObjectName("ping_tabs_content");
    content_->resize(0, HEIGHT);
    setWidget(content_);
    viewport()->setAutoFillBackground(false);
}

void TabStrip::scroll_units(int units)
{
    QScrollBar* bar = horizontalScrollBar();
    const int unit = std::max(1, viewport()->width() / 10);
    bar->setValue(bar->value() + units * unit);
}

void TabStrip::watch(QWidget* tab)
{
    tab->installEventFilter(this);
}

bool TabStrip::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Wheel && watched != viewport())
    {
        wheel(static_cast<QWheelEvent*>(event));
        return true;
    }
    return QScrollArea::eventFilter(watched, event);
}

void TabStrip::wheelEvent(QWheelEvent* event)
{
    wheel(event);
}

void TabStrip::wheel(QWheelEvent* event)
{
    const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
    if (delta != 0)
        scroll_units(delta > 0 ? -1 : 1);
    event->accept();
}

void TabStrip::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    if (on_resize)
        on_resize();
}

// ---- chart

LatencyChart::LatencyChart(QWidget* parent) : QWidget(parent)
{
    setObjectName("ping_chart");
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(0, 0);
}

void LatencyChart::clear()
{
    grid.clear();
    labels.clear();
    plot = QImage();
    notes.clear();
    details.reset();
}

bool LatencyChart::empty() const
{
    return grid.empty() && labels.empty() && plot.isNull() && notes.empty() && !details;
}

QRectF LatencyChart::text_rect(const ChartText& text)
{
    const QFontMetricsF metrics(text.font);
    const QSizeF size(metrics.horizontalAdvance(text.text), metrics.height());
    QPointF corner = text.position;
    if (text.anchor & Qt::AlignRight)
        corner.rx() -= size.width();
    else if (text.anchor & Qt::AlignHCenter)
        corner.rx() -= size.width() / 2;
    if (text.anchor & Qt::AlignBottom)
        corner.ry() -= size.height();
    else if (text.anchor & Qt::AlignVCenter)
        corner.ry() -= size.height() / 2;
    return {corner, size};
}

void LatencyChart::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), CHART_BACKGROUND);
    for (const ChartLine& line : grid)
    {
        painter.setPen(QPen(line.color, 1));
        // Whole pixels keep one-pixel rules sharp.
        const double y = std::floor(line.line.y1()) + 0.5;
        painter.drawLine(QPointF(line.line.x1(), y), QPointF(line.line.x2(), y));
    }
    painter.setRenderHint(QPainter::TextAntialiasing);
    const auto draw_texts = [&painter](const std::vector<ChartText>& texts) {
        for (const ChartText& text : texts)
        {
            painter.setFont(text.font);
            painter.setPen(text.color);
            painter.drawText(text_rect(text), Qt::AlignLeft | Qt::AlignVCenter, text.text);
        }
    };
    draw_texts(labels);
    if (!plot.isNull())
        painter.drawImage(QPointF(0, 0), plot);
    draw_texts(notes);
    if (details)
    {
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(details->outline, 1));
        painter.setBrush(DETAILS_FILL);
        painter.drawRect(details->box.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setFont(details->font);
        painter.setPen(DETAILS_TEXT);
        painter.drawText(details->text_box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, details->text);
    }
}

void LatencyChart::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (on_resize)
        on_resize();
}

void LatencyChart::mouseMoveEvent(QMouseEvent* event)
{
    if (on_move)
        on_move(event->position());
}

void LatencyChart::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    if (on_leave)
        on_leave();
}

void LatencyChart::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
    if (delta != 0 && on_wheel)
        on_wheel(delta > 0 ? -1 : 1);
    event->accept();
}

void LatencyChart::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Left || event->key() == Qt::Key_Right || event->key() == Qt::Key_End) && on_key)
    {
        on_key(event->key());
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- view

PingView::PingView(PingPane pane, QObject* parent, HistoryFactory history)
    : QObject(parent), pane_(std::move(pane)), history_factory_(std::move(history))
{
    if (!history_factory_)
        history_factory_ = [] { return std::make_unique<PingHistory>(); };
    if (pane_.body == nullptr || pane_.header == nullptr || pane_.output == nullptr || pane_.toggle == nullptr)
        throw std::invalid_argument("A ping view needs the pane's body, header, output box and toggle");

    area_ = new QWidget(pane_.body); // Qt parents own their children; the destructor removes them early
    area_->setObjectName("ping_view");
    area_layout_ = new QVBoxLayout(area_);
    area_layout_->setContentsMargins(0, 0, 0, 0);
    area_layout_->setSpacing(0);
    status_ = new QLabel(area_);
    status_->setObjectName("ping_view_status");
    status_->setWordWrap(true);
    status_->setStyleSheet(QStringLiteral("color: #f385a1; padding: 4px 8px;"));
    status_->hide();
    area_layout_->addWidget(status_);
    chart_ = new LatencyChart(area_);
    scrollbar_ = new QScrollBar(Qt::Horizontal, area_);
    scrollbar_->setObjectName("ping_chart_scrollbar");
    scrollbar_->setFixedHeight(12);
    scrollbar_->setStyleSheet(QStringLiteral(
        "QScrollBar:horizontal { background: #1c1c1c; height: 12px; margin: 2px 3px 2px 3px; border: none; }"
        "QScrollBar::handle:horizontal { background: #454545; border-radius: 4px; min-width: 24px; }"
        "QScrollBar::handle:horizontal:hover { background: #666666; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"));
    area_layout_->addWidget(chart_, 1);
    area_layout_->addWidget(scrollbar_);
    if (QBoxLayout* body = box_layout(pane_.body))
    {
        const int at = body->indexOf(pane_.output);
        body->insertWidget(at < 0 ? 0 : at + 1, area_, 1);
    }
    else
    {
        area_->setGeometry(pane_.output->geometry());
    }

    strip_ = new TabStrip(pane_.header);
    if (QBoxLayout* header = box_layout(pane_.header))
    {
        const int at = pane_.title != nullptr ? header->indexOf(pane_.title) : -1;
        header->insertWidget(at + 1, strip_, 1);
        // The strip takes the room that a stretch after the title would otherwise get.
        for (int i = at + 2; i < header->count(); ++i)
        {
            if (header->itemAt(i)->spacerItem() != nullptr)
                header->setStretch(i, 0);
        }
    }
    strip_->on_resize = [this] { position_tabs(); };

    chart_->on_resize = [this] { redraw(); };
    chart_->on_move = [this](QPointF position) { hover(position); };
    chart_->on_leave = [this] { clear_hover(); };
    chart_->on_wheel = [this](int step) { scroll("scroll", step, "units"); };
    chart_->on_key = [this](int key) {
        if (key == Qt::Key_End)
            scroll("moveto", 1.0);
        else
            scroll("scroll", key == Qt::Key_Left ? -1 : 1, "units");
    };
    connect(scrollbar_, &QScrollBar::actionTriggered, this, [this](int action) { on_scrollbar_action(action); });

    redraw_timer_.setSingleShot(true);
    redraw_timer_.setInterval(REDRAW_DELAY_MS);
    connect(&redraw_timer_, &QTimer::timeout, this, [this] { redraw(); });
    connect(pane_.toggle, &QAbstractButton::clicked, this, [this] { toggle(); });

    reset();
}

PingView::~PingView()
{
    redraw_timer_.stop();
    destroy(strip_);
    destroy(area_);
}

void PingView::reset()
{
    active_ = false;
    chart_->hide();
    scrollbar_->hide();
    strip_->hide();
    for (auto& [host, entry] : entries_)
    {
        destroy(entry.button);
        destroy(entry.textbox);
    }
    entries_.clear();
    hosts_.clear();
    graph_mode_ = false;
    selected_.reset();
    hover_points_.clear();
    hover_position_.reset();
    window_rows_.clear();
    plot_ = QImage();
    plotted_ = {};
    if (history_)
        history_->close();
    history_.reset();
    history_failure_.reset();
    status_->clear();
    status_->hide();
    window_end_ = WINDOW;
    follow_live_ = true;
    redraw_timer_.stop();
    chart_->clear();
    chart_->update();
    area_->hide();
    pane_.output->show();
    pane_.toggle->setEnabled(false);
    style_toggle();
}

void PingView::activate(const std::vector<std::string>& hosts)
{
    reset();
    active_ = true;
    // A new store per run keeps a long run's samples on disk and lets the old ones go; made here, not in
    // reset, so a window that never pings opens no database.
    try
    {
        history_ = history_factory_();
    }
    catch (const std::exception& error)
    {
        history_failed(error.what());
    }
    pane_.output->hide();
    area_->show();
    for (std::size_t i = 0; i < hosts.size(); ++i)
    {
        const std::string& host = hosts[i];
        if (entries_.count(host) != 0)
            continue;
        Host& entry = entries_[host];
        hosts_.push_back(host);
        entry.color = series_color(i);
        auto* box = new QPlainTextEdit(area_);
        box->setObjectName("output");
        box->setReadOnly(true);
        box->setLineWrapMode(QPlainTextEdit::NoWrap);
        box->setFont(theme::mono_font(12));
        box->document()->setDocumentMargin(8);
        box->setFrameShape(QFrame::NoFrame);
        box->setMinimumSize(48, 48); // asks for 100 x 100 but fills what the pane has
        box->hide();
        area_layout_->insertWidget(area_layout_->indexOf(chart_), box, 1);
        entry.textbox = box;
    }
    if (hosts_.size() > 1)
    {
        for (const std::string& host : hosts_)
        {
            Host& entry = entries_[host];
            const QString label = tab_label(host);
            auto* tab = new QPushButton(label, strip_->content());
            tab->setObjectName("ping_tab");
            tab->setFont(theme::ui_font(11));
            tab->setCursor(Qt::PointingHandCursor);
            tab->setFocusPolicy(Qt::NoFocus);
            tab->setFixedSize(tab_width(label), 24);
            strip_->watch(tab);
            connect(tab, &QPushButton::clicked, this, [this, host] { select(host); });
            auto tip = [this, host] {
                const std::string figures = summary ? summary(host) : std::string();
                return from_utf8(host) + "\n" + (figures.empty() ? QString() : from_utf8(figures) + "\n") + TAB_TIP;
            };
            if (pane_.tooltip)
                pane_.tooltip(tab, tip);
            else
                tab->setToolTip(tip());
            entry.button = tab;
            style_tab(host, false);
            tab->show();
        }
        strip_->show();
        position_tabs();
    }
    if (!hosts_.empty())
        select(hosts_.front());
    pane_.toggle->setEnabled(true);
}

void PingView::position_tabs()
{
    const auto scaled = [](double size) { return static_cast<int>(std::lround(size * SCALING)); };
    strip_->setFixedHeight(scaled(TabStrip::HEIGHT));
    double x = 0;
    for (const std::string& host : hosts_)
    {
        QPushButton* tab = entries_[host].button;
        if (tab == nullptr)
            continue;
        const int width = tab_width(tab->text());
        const int height = scaled(24);
        tab->setFixedSize(scaled(width), height);
        tab->move(static_cast<int>(std::lround(x)), scaled(TabStrip::HEIGHT / 2.0) - height / 2);
        x += (width + 5) * SCALING;
    }
    strip_->content()->resize(static_cast<int>(std::lround(x)), scaled(TabStrip::HEIGHT));
}

void PingView::select(const std::string& host)
{
    const auto found = entries_.find(host);
    if (found == entries_.end() || found->second.textbox == nullptr)
        return;
    selected_ = host;
    graph_mode_ = false;
    show_view();
    for (const std::string& other : hosts_)
        style_tab(other, other == host);
}

void PingView::toggle()
{
    if (!active_)
        return;
    graph_mode_ = !graph_mode_;
    show_view();
}

void PingView::show_view()
{
    chart_->hide();
    scrollbar_->hide();
    for (auto& [host, entry] : entries_)
    {
        if (entry.textbox != nullptr)
            entry.textbox->hide();
    }
    if (graph_mode_)
    {
        scrollbar_->show();
        chart_->show();
        redraw();
    }
    else if (selected_)
    {
        if (QPlainTextEdit* box = textbox(*selected_))
            box->show();
    }
    style_toggle();
}

void PingView::append(const std::string& host, const std::string& text)
{
    QPlainTextEdit* box = textbox(host);
    if (box == nullptr)
        return;
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(from_utf8(text));
    trim_text(box, TEXT_LIMIT);
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

void PingView::sample(const std::string& host, const Json& record)
{
    sample(host, std::make_shared<const Json>(record));
}

void PingView::sample(const std::string& host, Record shared)
{
    const auto found = entries_.find(host);
    if (found == entries_.end())
        return;
    const Json& record = *shared;
    Host& entry = found->second;
    entry.series.push_back(std::move(shared));
    entry.round_trips.push_back(round_trip(record));
    ++entry.received;
    while (static_cast<std::int64_t>(entry.series.size()) > WINDOW)
    {
        entry.series.pop_front();
        entry.round_trips.pop_front();
    }
    if (history_ && !history_failure_)
    {
        try
        {
            history_->append(host, record);
        }
        catch (const std::exception& error)
        {
            history_failed(error.what());
        }
    }
    if (follow_live_)
        window_end_ = total();
    update_scrollbar();
    if (const auto text = record.find("text"); text != record.end() && text->is_string())
        append(host, text->get<std::string>());
    if (graph_mode_ && !redraw_timer_.isActive())
        redraw_timer_.start(); // samples of the next 80 ms share this redraw
}

std::int64_t PingView::total() const
{
    // The store's figure, kept here as well so that the chart outlives a failed store.
    std::int64_t longest = 0;
    for (const auto& [host, entry] : entries_)
        longest = std::max(longest, entry.received);
    return std::max(WINDOW, longest);
}

void PingView::history_failed(const std::string& what)
{
    if (history_failure_)
        return;
    history_failure_ = what;
    status_->setText(QStringLiteral("The chart history cannot be stored (") + from_utf8(what) +
                     QStringLiteral("): the ping goes on, and the chart keeps the last 100 samples of each host."));
    status_->show();
    if (on_failure)
        on_failure("The ping chart history cannot be stored: " + what);
}

void PingView::update_scrollbar()
{
    const std::int64_t total = this->total();
    // Range and page in positions: the thumb spans (window_end - 100) / total to window_end / total.
    scrollbar_->setRange(0, static_cast<int>(total - WINDOW));
    scrollbar_->setPageStep(static_cast<int>(WINDOW));
    scrollbar_->setSingleStep(static_cast<int>(UNIT));
    scrollbar_->setValue(static_cast<int>(std::max<std::int64_t>(0, window_end_ - WINDOW)));
}

void PingView::scroll(const std::string& action, double value, const std::string& units)
{
    const std::int64_t total = this->total();
    std::int64_t start = 0;
    if (action == "moveto")
        start = static_cast<std::int64_t>(std::nearbyint(value * static_cast<double>(total)));
    else
        start = window_end_ - WINDOW + static_cast<std::int64_t>(value * (units == "pages" ? PAGE : UNIT));
    start = std::clamp<std::int64_t>(start, 0, total - WINDOW);
    window_end_ = start + WINDOW;
    // Reaching the right end resumes following; anything else pauses it.
    follow_live_ = window_end_ >= total;
    update_scrollbar();
    clear_hover();
    redraw();
}

void PingView::on_scrollbar_action(int action)
{
    const std::int64_t total = this->total();
    switch (action)
    {
    case QAbstractSlider::SliderSingleStepAdd:
        scroll("scroll", 1, "units");
        break;
    case QAbstractSlider::SliderSingleStepSub:
        scroll("scroll", -1, "units");
        break;
    case QAbstractSlider::SliderPageStepAdd:
        scroll("scroll", 1, "pages");
        break;
    case QAbstractSlider::SliderPageStepSub:
        scroll("scroll", -1, "pages");
        break;
    case QAbstractSlider::SliderToMinimum:
        scroll("moveto", 0.0);
        break;
    case QAbstractSlider::SliderToMaximum:
        scroll("moveto", 1.0);
        break;
    case QAbstractSlider::SliderMove:
        scroll("moveto", static_cast<double>(scrollbar_->sliderPosition()) / static_cast<double>(total));
        break;
    default:
        break;
    }
    // Qt applies the slider position after this signal; keep it where the view put it.
    scrollbar_->setSliderPosition(static_cast<int>(std::max<std::int64_t>(0, window_end_ - WINDOW)));
}

void PingView::redraw()
{
    redraw_timer_.stop();
    chart_->clear();
    chart_->update();
    hover_points_.clear();
    window_rows_.clear();
    if (!active_ || !graph_mode_)
        return;
    const int width = chart_->width();
    const int height = chart_->height();
    if (width < MIN_CHART_WIDTH || height < MIN_CHART_HEIGHT)
        return;
    const int left = PLOT_LEFT;
    const int top = PLOT_TOP;
    const int right = width - PLOT_RIGHT_GAP;
    const int bottom = height - PLOT_BOTTOM_GAP;

    double largest = 0;
    bool any = false;
    window_rows_.reserve(hosts_.size());
    for (const std::string& host : hosts_)
    {
        window_rows_.push_back(window_of(host));
        for (const WindowRow& row : window_rows_.back())
        {
            any = true;
            if (row.ms)
                largest = std::max(largest, *row.ms);
        }
    }
    const double maximum = std::max(1.0, 1.15 * largest);

    const QFont small = theme::ui_font_points(9);
    for (int row = 0; row <= 3; ++row)
    {
        const double y = bottom - (bottom - top) * row / 3.0;
        chart_->grid.push_back({QLineF(left, y, right, y), GRID});
        chart_->labels.push_back({fixed(maximum * row / 3.0, maximum < 5 ? 1 : 0), QPointF(left - 6, y),
                                  Qt::AlignRight | Qt::AlignVCenter, AXIS_TEXT, small});
    }
    chart_->labels.push_back({QStringLiteral("Latency · ms · 100 samples · ") +
                                  (follow_live_ ? QStringLiteral("Live") : QStringLiteral("History")),
                              QPointF(left, 10), Qt::AlignLeft | Qt::AlignVCenter, CAPTION, small});
    const std::int64_t first = window_end_ - (WINDOW - 1);
    chart_->labels.push_back({QStringLiteral("Probe ") + QString::number(first), QPointF(left, height - 10),
                              Qt::AlignLeft | Qt::AlignVCenter, AXIS_TEXT, small});
    chart_->labels.push_back({QString::number(window_end_), QPointF(right, height - 10),
                              Qt::AlignRight | Qt::AlignVCenter, AXIS_TEXT, small});

    draw_plot(width, height, left, top, right, bottom, maximum, first);

    if (!any)
        chart_->notes.push_back({WAITING, QPointF((left + right) / 2.0, (top + bottom) / 2.0), Qt::AlignCenter, CAPTION,
                                 theme::ui_font_points(10)});
    if (hover_position_)
        hover();
}

std::vector<PingView::WindowRow> PingView::window_of(const std::string& host)
{
    // The series covers the window whenever the view follows the live end; reading it spares parsing
    // every stored record again on each redraw.
    const Host& entry = entries_.at(host);
    const auto size = static_cast<std::int64_t>(entry.series.size());
    const std::int64_t oldest = entry.received - size + 1;
    const std::int64_t start = std::max<std::int64_t>(1, window_end_ - WINDOW + 1);
    std::vector<WindowRow> rows;
    if (oldest > start && history_ && !history_failure_)
    {
        try
        {
            // Records stay in the store until a point's details are asked for.
            for (const HistoryPoint& point : history_->window(host, window_end_))
                rows.push_back({point.position, point.ms, nullptr});
            return rows;
        }
        catch (const std::exception& error)
        {
            rows.clear();
            history_failed(error.what());
        }
    }
    rows.reserve(static_cast<std::size_t>(std::min(size, WINDOW)));
    for (std::int64_t i = std::max<std::int64_t>(0, start - oldest); i < size; ++i)
    {
        const std::int64_t position = oldest + i;
        if (position > window_end_)
            break;
        const auto index = static_cast<std::size_t>(i);
        rows.push_back({position, entry.round_trips[index], entry.series[index]});
    }
    return rows;
}

void PingView::draw_plot(int width, int height, int left, int top, int right, int bottom, double maximum,
                         std::int64_t first)
{
    constexpr double k = SUPERSAMPLE;
    const QSize size(width, height);
    const auto x_of = [&](std::int64_t position) {
        return left + (right - left) * static_cast<double>(position - first) / (WINDOW - 1);
    };

    // While the window stands still, new samples only add points at the right of their host's line, so
    // only the strip between each host's last drawn point and its new ones needs drawing again: with
    // hosts out of step, samples arrive all through the second.
    bool whole = plot_.size() != size || plotted_.window_end != window_end_ || plotted_.maximum != maximum ||
                 plotted_.rows.size() != hosts_.size();
    double changed_from = std::numeric_limits<double>::max();
    double changed_to = std::numeric_limits<double>::lowest();
    for (std::size_t h = 0; h < hosts_.size() && !whole; ++h)
    {
        const auto& rows = window_rows_[h];
        const std::size_t drawn = plotted_.rows[h];
        if (rows.size() < drawn)
            whole = true;
        else if (rows.size() > drawn)
        {
            changed_from = std::min(changed_from, x_of(rows[drawn == 0 ? 0 : drawn - 1].position));
            changed_to = std::max(changed_to, x_of(rows.back().position));
        }
    }
    plotted_.window_end = window_end_;
    plotted_.maximum = maximum;
    plotted_.rows.clear();
    for (const auto& rows : window_rows_)
        plotted_.rows.push_back(rows.size());

    const QSize layer_size(width * SUPERSAMPLE, height * SUPERSAMPLE);
    if (layer_.size() != layer_size)
    {
        layer_ = LanczosScaler::source_image(layer_size);
        layer_drawn_ = QRect();
    }
    int plot_first = 0;
    int plot_last = width - 1;
    int layer_first = 0;
    int layer_last = layer_size.width() - 1;
    if (whole)
    {
        // Only where the last drawings went is there anything to clear.
        for (int y = layer_drawn_.top(); y <= layer_drawn_.bottom(); ++y)
        {
            auto* line = reinterpret_cast<QRgb*>(layer_.scanLine(y));
            std::fill(line + layer_drawn_.left(), line + layer_drawn_.right() + 1, 0U);
        }
        layer_drawn_ = QRect();
        // Every pixel is scaled again; the chart may still share the old image, which then gets a copy.
        if (plot_.size() != size)
            plot_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    }
    else if (changed_from <= changed_to)
    {
        // Marks reach at most 4 pixels beside their point: a cross arm of 3 and half its line width.
        const auto reached =
            scaler_.columns_reached(layer_size.width(), width, static_cast<int>(std::floor((changed_from - 4) * k)),
                                    static_cast<int>(std::ceil((changed_to + 4) * k)));
        std::tie(plot_first, plot_last) = reached;
        std::tie(layer_first, layer_last) = scaler_.columns_read(layer_size.width(), width, plot_first, plot_last);
        for (int y = 0; y < layer_.height(); ++y)
        {
            auto* line = reinterpret_cast<QRgb*>(layer_.scanLine(y));
            std::fill(line + layer_first, line + layer_last + 1, 0U);
        }
    }
    else
        layer_last = -1; // nothing new to draw

    LayerPainter painter(layer_, layer_first, layer_last);
    for (std::size_t h = 0; h < hosts_.size(); ++h)
    {
        painter.set_color(QColor(QString::fromLatin1(entries_[hosts_[h]].color.c_str())));
        const auto& rows = window_rows_[h];
        QPointF previous;
        bool connected = false; // the previous sample had a reply
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            const auto& [position, ms, record] = rows[i];
            const double x = x_of(position);
            const double y = ms ? bottom - (bottom - top) * *ms / maximum : bottom;
            const QPointF point(x * k, y * k);
            if (ms)
            {
                // The dots, wider than the line, round off its joins and ends.
                if (connected)
                    painter.line(previous, point, 2 * k, false);
                painter.fill_disc(point, 1.5 * k);
                previous = point;
                connected = true;
            }
            else
            {
                // A cross just above the bottom line, and the line breaks here.
                painter.line(point + QPointF(-3 * k, -5 * k), point + QPointF(3 * k, 1 * k), 2 * k, false);
                painter.line(point + QPointF(-3 * k, 1 * k), point + QPointF(3 * k, -5 * k), 2 * k, false);
                connected = false;
            }
            hover_points_.push_back({x, y, h, i});
        }
    }
    layer_drawn_ |= painter.drawn();
    // Rows outside the drawing are blank, so the scaler need not read them.
    if (layer_first <= layer_last)
        scaler_.scale_columns(layer_, plot_, plot_first, plot_last, layer_drawn_.top(), layer_drawn_.bottom());
    chart_->plot = plot_;
}

void PingView::hover(std::optional<QPointF> position)
{
    if (position)
        hover_position_ = position;
    if (chart_->details)
    {
        chart_->details.reset();
        chart_->update();
    }
    if (hover_points_.empty() || !hover_position_)
        return;
    const QPointF at = *hover_position_;
    const HoverPoint* nearest = nullptr;
    double best = 0;
    for (const HoverPoint& point : hover_points_)
    {
        const double distance = std::hypot(point.x - at.x(), point.y - at.y());
        if (nearest == nullptr || distance < best)
        {
            nearest = &point;
            best = distance;
        }
    }
    if (best > HOVER_DISTANCE)
        return;
    Json record;
    try
    {
        record = record_of(*nearest);
    }
    catch (const std::exception& error)
    {
        history_failed(error.what());
        return;
    }
    const std::string& host = hosts_[nearest->host];
    QString value;
    if (const auto ms = round_trip(record))
        // The figure of the report line, so the two never disagree.
        value = *ms == 0 ? QStringLiteral("<1 ms") : from_utf8(shortest_number(*ms)) + QStringLiteral(" ms");
    else
        value = text_of(record, "status");
    QString when = text_of(record, "short_time");
    if (!record.contains("short_time"))
        when = text_of(record, "time");
    const QString text = from_utf8(host) + "\n" + QStringLiteral("Probe ") + text_of(record, "sequence") +
                         QStringLiteral(" · ") + value + "\n" + when;

    const double width = chart_->width();
    const double height = chart_->height();
    const double tx = std::min(std::max(8.0, at.x() + 12), std::max(8.0, width - 290));
    const double ty = std::min(std::max(6.0, at.y() + 12), std::max(6.0, height - 65));
    ChartDetails details;
    details.text = text;
    details.font = theme::ui_font_points(10);
    details.outline = QColor(QString::fromLatin1(entries_[host].color.c_str()));
    const QRectF bounds = QFontMetricsF(details.font)
                              .boundingRect(QRectF(0, 0, LatencyChart::WRAP, 100000),
                                            Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
    details.text_box = QRectF(tx + 8, ty + 6, bounds.width(), bounds.height());
    details.box = details.text_box.adjusted(-6, -4, 6, 4);
    chart_->details = details;
    chart_->update();
}

void PingView::clear_hover()
{
    hover_position_.reset();
    if (chart_->details)
    {
        chart_->details.reset();
        chart_->update();
    }
}

const std::deque<PingView::Record>& PingView::series(const std::string& host) const
{
    static const std::deque<Record> none;
    const auto found = entries_.find(host);
    return found == entries_.end() ? none : found->second.series;
}

std::string PingView::color(const std::string& host) const
{
    const auto found = entries_.find(host);
    return found == entries_.end() ? std::string() : found->second.color;
}

QPlainTextEdit* PingView::textbox(const std::string& host) const
{
    const auto found = entries_.find(host);
    return found == entries_.end() ? nullptr : found->second.textbox.data();
}

QPushButton* PingView::button(const std::string& host) const
{
    const auto found = entries_.find(host);
    return found == entries_.end() ? nullptr : found->second.button.data();
}

Json PingView::record_of(const HoverPoint& point) const
{
    const WindowRow& row = window_rows_.at(point.host).at(point.row);
    if (row.record)
        return *row.record;
    return history_ ? history_->record(hosts_.at(point.host), row.position) : Json();
}

void PingView::style_toggle()
{
    // The button's own sheet wins over the window's, so it restates the hover colour.
    pane_.toggle->setStyleSheet(
        graph_mode_ ? QStringLiteral("QAbstractButton { background: #3b4654; border: none; border-radius: 5px; }")
                    : QStringLiteral("QAbstractButton { background: transparent; border: none; border-radius: 5px; }"
                                     "QAbstractButton:hover { background: #3b4654; }"));
}

void PingView::style_tab(const std::string& host, bool selected)
{
    const auto found = entries_.find(host);
    if (found == entries_.end() || found->second.button == nullptr)
        return;
    const QString color = QString::fromLatin1(found->second.color.c_str());
    const QString background = selected ? color : QStringLiteral("#292929");
    const QString text = selected ? QStringLiteral("#151515") : color;
    // Under the pointer a selected tab only brightens: its dark text needs the light fill.
    const QString hover = selected ? QColor(color).lighter(115).name() : QStringLiteral("#3d3d3d");
    found->second.button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 5px; "
                       "padding: 0; }"
                       "QPushButton:hover { background: %4; }")
            .arg(background, text, color, hover));
}

} // namespace hopwatch
