/*
 * Puts up a real, visible window with one output pane and lays a PingView over it, so tests can
 * work the view through its widgets. The constructor makes the widgets first, passes them to the
 * view in a PingPane, and sizes and shows the window last. The raw pointers are borrowed from the
 * window's widget tree and stay valid only as long as window_ does.
 */
#pragma once

#include "desktop/ping_view.h"
#include "desktop/widgets.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <map>
#include <memory>
#include <string>

namespace hopwatch
{

// One output pane built like the window's (card, output box, status row with the graph toggle) in a
// window of its own, with a ping view over it. Records the tooltips the view attaches.
class PaneHarness
{
public:
    explicit PaneHarness(QSize size = {900, 360}, PingView::HistoryFactory history = {})
    {
        window_ = std::make_unique<QWidget>();
        window_->setStyleSheet(window_style_sheet());
        window_->setObjectName("main_frame");
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(12, 12, 12, 12);
        Card card = make_card(QStringLiteral("Ping"), window_.get());
        layout->addWidget(card.frame);
        output = make_output_box(100, card.body);
        card.body_layout->addWidget(output, 1);
        card.body_layout->addSpacing(6);
        auto* bottom = new QHBoxLayout();
        status = new QLabel(QStringLiteral("Ready"), card.body);
        status->setProperty("status", true);
        status->setFixedHeight(24);
        toggle = new QToolButton(card.body);
        toggle->setObjectName("graph_toggle");
        toggle->setFixedSize(28, 24);
        toggle->setIcon(QIcon(QPixmap::fromImage(graph_image())));
        toggle->setIconSize(QSize(20, 20));
        bottom->addWidget(status, 1);
        bottom->addWidget(toggle);
        card.body_layout->addLayout(bottom);
        title = card.title;
        header = card.header;
        body = card.body;

        // The tooltip callback captures this, so a harness must stay at its address. The declared
        // destructor already rules out an implicit move, and the unique_ptr members rule out
        // copying.
        PingPane pane{
            card.body,  card.header,
            output,     toggle,
            card.title, [this](QWidget* widget, std::function<QString()> text) {
                          tooltips[widget] = std::move(text); }};
        view = std::make_unique<PingView>(pane, nullptr, std::move(history));
        window_->resize(size);
        window_->show();
    }

    ~PaneHarness()
    {
        // The view was handed widgets that belong to the window, so it has to go while they still
        // exist.
        view.reset();
        window_.reset();
    }

    QWidget& window() { return *window_; }

    std::unique_ptr<QWidget> window_;
    QPlainTextEdit* output = nullptr;
    QLabel* status = nullptr;
    QToolButton* toggle = nullptr;
    QLabel* title = nullptr;
    QWidget* header = nullptr;
    QWidget* body = nullptr;
    // Holds functions, not strings: calling an entry gives the text as of that moment. Attaching a
    // second tooltip to a widget replaces its entry.
    std::map<QWidget*, std::function<QString()>> tooltips;
    std::unique_ptr<PingView> view;
};

} // namespace hopwatch
