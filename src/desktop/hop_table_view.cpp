/*
 * Shows the hops of a route as a table that can be updated in place while the user has a row
 * selected. HopTableView passes new rows to HopTableModel, which signals only the rows that
 * differ, and then selects the picked hop again. The pick is remembered as a hop number, not as a
 * row, so it can be found again after an update. Selecting a row in the view leads back through
 * the selection model to picked_ and on_pick.
 */
#include "desktop/hop_table_view.h"

#include "desktop/theme.h"

#include <QColor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace hopwatch
{

namespace
{

constexpr int HOP_COLUMN = 0;
constexpr int ADDRESS_COLUMN = 1;
// Column of figures[0], the loss; a figure's index is its column minus this.
constexpr int FIRST_FIGURE = 2;
constexpr int ROW_HEIGHT = 20;

const QColor TEXT(0xdd, 0xdd, 0xdd);
const QColor NO_REPLY(0x88, 0x88, 0x88);
const QColor LOSS(0xf6, 0xb7, 0x6c);
const QColor LIMITED(0xbb, 0xa0, 0xff);

} // namespace

const QStringList& HopTableModel::headers()
{
    // The titles from "Loss %" on must keep the order of HopTableRow::figures. The list also sets
    // the column count, so a further title adds a column.
    static const QStringList names = {QStringLiteral("Hop"),    QStringLiteral("Address and name"),
                                      QStringLiteral("Loss %"), QStringLiteral("Sent"),
                                      QStringLiteral("Last"),   QStringLiteral("Avg"),
                                      QStringLiteral("Best"),   QStringLiteral("Worst"),
                                      QStringLiteral("StDev")};
    return names;
}

int HopTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent means a cell is being asked for children; a flat table has none and must
    // answer 0.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HopTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(headers().size());
}

QVariant HopTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const HopTableRow& row = rows_[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    switch (role)
    {
    case Qt::DisplayRole:
        if (column == HOP_COLUMN)
            return row.hop;
        if (column == ADDRESS_COLUMN)
            return row.answered ? row.address : QStringLiteral("no reply");
        // The hop and address columns have returned by now, so the index cannot be negative. A row
        // with fewer figures than columns shows empty cells.
        if (column - FIRST_FIGURE < row.figures.size())
            return row.figures[column - FIRST_FIGURE];
        return {};
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(column == ADDRESS_COLUMN ? Qt::AlignLeft | Qt::AlignVCenter
                                                            : Qt::AlignRight | Qt::AlignVCenter);
    case Qt::ForegroundRole:
        // The order decides the colour: a hop without a reply is grey in every column, and in the
        // loss column rate limiting takes precedence over loss when both flags are set.
        if (!row.answered)
            return NO_REPLY;
        if (column == FIRST_FIGURE && row.rate_limited)
            return LIMITED;
        if (column == FIRST_FIGURE && row.lossy)
            return LOSS;
        return TEXT;
    case Qt::ToolTipRole:
        if (column == ADDRESS_COLUMN && !row.address_tip.isEmpty())
            return row.address_tip;
        return {};
    default:
        return {};
    }
}

QVariant HopTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= headers().size())
        return {};
    if (role == Qt::DisplayRole)
        return headers()[section];
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(section == ADDRESS_COLUMN ? Qt::AlignLeft | Qt::AlignVCenter
                                                             : Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

// Works by position in three steps: cut surplus rows, compare those both lists have, append the
// rest. Going from 5 rows to 3 removes rows 3 and 4 and compares 0 to 2; going from 3 to 5
// compares 0 to 2 and inserts 3 and 4. A full model reset would be simpler but would lose the
// view's selection.
void HopTableModel::set_rows(std::vector<HopTableRow> rows)
{
    const int old_count = rowCount();
    const auto new_count = static_cast<int>(rows.size());
    if (new_count < old_count)
    {
        // Qt needs the rows announced before they go, with an inclusive last index, and the vector
        // changed only between the begin and end calls.
        beginRemoveRows({}, new_count, old_count - 1);
        rows_.resize(rows.size());
        endRemoveRows();
    }
    const int kept = std::min(old_count, new_count);
    for (int i = 0; i < kept; ++i)
    {
        HopTableRow& mine = rows_[static_cast<std::size_t>(i)];
        HopTableRow& theirs = rows[static_cast<std::size_t>(i)];
        // Covers every field of HopTableRow. A field added there must be compared here too, or a
        // change in it alone would never reach the table.
        if (mine.hop == theirs.hop && mine.address == theirs.address && mine.figures == theirs.figures &&
            mine.answered == theirs.answered && mine.lossy == theirs.lossy &&
            mine.rate_limited == theirs.rate_limited && mine.address_tip == theirs.address_tip)
            continue;
        mine = std::move(theirs);
        emit dataChanged(index(i, 0), index(i, columnCount() - 1));
    }
    if (new_count > old_count)
    {
        beginInsertRows({}, old_count, new_count - 1);
        for (int i = old_count; i < new_count; ++i)
            rows_.push_back(std::move(rows[static_cast<std::size_t>(i)]));
        endInsertRows();
    }
}

HopTableView::HopTableView(QWidget* parent)
    : QWidget(parent), view_(new QTableView(this)), model_(new HopTableModel(this)), note_(new QLabel(this))
{
    setObjectName("hop_table");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    view_->setObjectName("hop_rows");
    view_->setModel(model_);
    view_->setFont(theme::ui_font(11));
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setShowGrid(false);
    view_->setWordWrap(false);
    view_->setTextElideMode(Qt::ElideRight);
    view_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    view_->verticalHeader()->hide();
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view_->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    QHeaderView* header = view_->horizontalHeader();
    header->setFont(theme::ui_font(10, true));
    header->setHighlightSections(false);
    header->setMinimumSectionSize(24);
    header->setFixedHeight(ROW_HEIGHT + 2);
    view_->setStyleSheet(
        QStringLiteral("QTableView#hop_rows { background: #1c1c1c; color: #dddddd; border: none; border-radius: 8px;"
                       " selection-background-color: #3b4654; selection-color: #ffffff; outline: none; }"
                       "QTableView#hop_rows::item { padding: 0; border: none; }"
                       "QHeaderView::section { background: #1c1c1c; color: #aaaaaa; border: none;"
                       " border-bottom: 1px solid #363636; padding: 0 2px; }"));
    // The table takes the room the card has; it does not make the card taller.
    view_->setMinimumHeight(3 * ROW_HEIGHT + header->height());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    fit_columns();
    layout->addWidget(view_, 1);

    note_->setObjectName("hop_note");
    note_->setWordWrap(true);
    note_->setFont(theme::ui_font(11));
    note_->setStyleSheet(QStringLiteral("color: #bba0ff; padding: 0 4px;"));
    note_->hide();
    // Its height follows the width it wraps at, not the narrowest width a layout could give it.
    note_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    layout->addWidget(note_);

    // Runs for mouse and keyboard, but also when select_picked sets the current row. In that case
    // picked_ already equals the row's hop, so the comparison below keeps on_pick for changes that
    // come from the table. An invalid index leaves the pick as it was.
    connect(view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this](const QModelIndex& current) {
        if (!current.isValid())
            return;
        const int hop = model_->rows()[static_cast<std::size_t>(current.row())].hop;
        if (picked_ == hop)
            return;
        // Stored before the callback, so code called from on_pick already sees the new value in
        // picked().
        picked_ = hop;
        if (on_pick)
            on_pick(hop);
    });
}

void HopTableView::fit_columns()
{
    // Hop and figures as wide as their widest text, whole; the address takes the rest and elides.
    QHeaderView* header = view_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Must follow the call for all columns, which would otherwise overwrite it, and needs the
    // model to be set, since it names an existing column.
    header->setSectionResizeMode(ADDRESS_COLUMN, QHeaderView::Stretch);
}

void HopTableView::show_rows(const QString& destination, std::vector<HopTableRow> rows, const QString& note)
{
    // A hop number means something only within one route, so a new destination drops the pick;
    // otherwise hop 5 of the old route would select hop 5 of the new one.
    if (destination != destination_)
    {
        destination_ = destination;
        picked_.reset();
        view_->clearSelection();
    }
    model_->set_rows(std::move(rows));
    note_->setText(note);
    note_->setVisible(!note.isEmpty());
    fit_note();
    // Comes after set_rows because it looks for the picked hop among the rows now in the model.
    select_picked();
}

void HopTableView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A new width can change how many lines the note wraps into, and its height is fixed, so it
    // has to be worked out again.
    fit_note();
}

void HopTableView::fit_note()
{
    // An empty note gets height 0. Setting the height only when it differs spares the layout
    // needless work during live updates.
    const int height = note_->text().isEmpty() ? 0 : note_->heightForWidth(width());
    if (note_->height() != height)
        note_->setFixedHeight(std::max(0, height));
}

void HopTableView::pick(std::optional<int> hop)
{
    // Set before the row is selected, so that the selection handler finds the hop already picked
    // and does not report it through on_pick.
    picked_ = hop;
    select_picked();
}

void HopTableView::select_picked()
{
    const std::vector<HopTableRow>& rows = model_->rows();
    // Without a pick the loop does not start. If the picked hop is not among the rows, picked_ is
    // kept and the next show_rows for the same destination looks for it again.
    for (std::size_t i = 0; picked_ && i < rows.size(); ++i)
        if (rows[i].hop == *picked_)
        {
            const QModelIndex at = model_->index(static_cast<int>(i), 0);
            // Only the row is compared, so a current cell in another column of that row stays
            // where it is.
            if (view_->currentIndex().row() != at.row())
                view_->setCurrentIndex(at);
            return;
        }
}

} // namespace hopwatch
