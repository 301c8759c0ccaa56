#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QTableView;

namespace hopwatch
{

// One line of the hop table, as shown.
struct HopTableRow
{
    int hop = 0;
    QString address;      // "name (address)", several for a load-balanced hop; empty: no reply yet
    QString address_tip;  // every address with its share
    QStringList figures;  // loss %, sent, last, avg, best, worst, stdev
    bool answered = true; // false: no reply so far
    bool lossy = false;
    bool rate_limited = false;
};

class HopTableModel : public QAbstractTableModel
{
public:
    using QAbstractTableModel::QAbstractTableModel;

    static const QStringList& headers();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Changes only what differs, so a live update keeps the selection and the scroll position.
    void set_rows(std::vector<HopTableRow> rows);
    const std::vector<HopTableRow>& rows() const { return rows_; }

private:
    std::vector<HopTableRow> rows_;
};

// The hop table of one destination, with the note that explains ICMP rate limiting when a hop shows it.
class HopTableView : public QWidget
{
public:
    explicit HopTableView(QWidget* parent);

    void show_rows(const QString& destination, std::vector<HopTableRow> rows, const QString& note);
    // The hop picked in the table; none before a pick.
    std::optional<int> picked() const { return picked_; }
    void pick(std::optional<int> hop);

    // Told when the user picks a hop.
    std::function<void(int hop)> on_pick;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit_columns();
    void fit_note();
    void select_picked();

    QTableView* view_;
    HopTableModel* model_;
    QLabel* note_;
    QString destination_;
    std::optional<int> picked_;
};

} // namespace hopwatch
