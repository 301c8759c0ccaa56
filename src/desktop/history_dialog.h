#pragma once

#include "history/history_store.h"

#include <QDialog>
#include <QWidget>

#include <filesystem>
#include <optional>

class QLabel;
class QTableWidget;

namespace hopwatch
{

// The watch's history as a chart over a time range: the spans of each host, a time axis, and a
// drag across it to zoom into that stretch.
class HistoryChart : public QWidget
{
public:
    explicit HistoryChart(QWidget* parent = nullptr);
    void show_range(const HistoryRange& range, const std::vector<HistoryOutage>& outages);
    // Called with the stretch of time the user dragged across.
    std::function<void(HistoryTime from, HistoryTime to)> zoomed;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRectF plot() const;
    HistoryTime time_at(double x) const;

    HistoryRange range_;
    std::vector<HistoryOutage> outages_;
    std::optional<double> drag_from_;
    double drag_to_ = 0;
};

// The window's view of the watch's history: the same ranges as the browser page (10 minutes, 1 hour,
// 24 hours, 7 days, or dragged on the chart), Earlier and Later, and a table per host for the range.
class HistoryDialog : public QDialog
{
public:
    HistoryDialog(std::filesystem::path history, QWidget* parent = nullptr);

    // The range shown, for tests.
    HistoryTime from() const { return from_; }
    HistoryTime to() const { return to_; }
    HistoryChart& chart() { return *chart_; }
    QTableWidget& table() { return *table_; }
    // Shows the last `span` up to now and follows it.
    void pick(HistoryTime span);
    // Shows a fixed stretch.
    void show_stretch(HistoryTime from, HistoryTime to);

private:
    void reload();

    std::filesystem::path path_;
    HistoryChart* chart_;
    QTableWidget* table_;
    QLabel* caption_;
    HistoryTime span_ = HISTORY_HOUR;
    HistoryTime from_ = 0;
    HistoryTime to_ = 0;
    bool live_ = true;
};

} // namespace hopwatch
