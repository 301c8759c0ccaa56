#pragma once

// The window's widgets as a user meets them, found by object name (and lane) like any Qt test would.

#include "desktop/app.h"
#include "desktop/ping_view.h"
#include "desktop/widgets.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>

#include <map>
#include <string>

namespace hopwatch::test
{

struct WindowWidgets
{
    QPlainTextEdit* targets;
    QPushButton* import_button;
    QLabel* port_label;
    QLineEdit* port_entry;
    QPushButton* start_button;
    QPushButton* ping_button;
    QPushButton* copy_button;
    QPushButton* folder_button;
    QPushButton* settings_button;
    QPushButton* remote_indicator;
    QPushButton* npcap_indicator;
    QPlainTextEdit* info_output;
    QSplitter* panes;
    QWidget* footer;
    QWidget* tcp_options;
    QLabel* status_label;
    QCheckBox* public_info_box;
    QCheckBox* local_info_box;
    QCheckBox* nslookup_box;
    QCheckBox* trace_all_ips_box;
    QCheckBox* tracert_box;
    QCheckBox* tracetcp_box;
    std::map<std::string, QPlainTextEdit*> outputs;
    std::map<std::string, QLabel*> lane_status;
    std::map<std::string, QLabel*> pane_titles;
    std::map<std::string, QToolButton*> graph_toggles;
};

template <class Widget> Widget* named(const QWidget& window, const char* name)
{
    return window.findChild<Widget*>(QString::fromLatin1(name));
}

// Among the children of a type, the one whose property `key` is `value`.
template <class Widget> Widget* with_property(const QWidget& window, const char* key, const std::string& value)
{
    for (Widget* widget : window.findChildren<Widget*>())
        if (widget->property(key).toString().toStdString() == value)
            return widget;
    return nullptr;
}

inline WindowWidgets ui(const App& app)
{
    WindowWidgets w{};
    w.targets = named<QPlainTextEdit>(app, "targets");
    w.import_button = named<QPushButton>(app, "import_button");
    w.port_label = named<QLabel>(app, "port_label");
    w.port_entry = named<QLineEdit>(app, "port_entry");
    w.start_button = named<QPushButton>(app, "start_button");
    w.ping_button = named<QPushButton>(app, "ping_button");
    w.copy_button = named<QPushButton>(app, "copy_button");
    w.folder_button = named<QPushButton>(app, "folder_button");
    w.settings_button = named<QPushButton>(app, "settings_button");
    w.remote_indicator = with_property<QPushButton>(app, "indicator", "remote");
    w.npcap_indicator = with_property<QPushButton>(app, "indicator", "npcap");
    w.panes = named<QSplitter>(app, "panes");
    w.footer = named<QWidget>(app, "footer");
    w.tcp_options = named<QWidget>(app, "tcp_options");
    w.status_label = named<QLabel>(app, "status_line");
    w.public_info_box = named<QCheckBox>(app, "public_info_box");
    w.local_info_box = named<QCheckBox>(app, "local_info_box");
    w.nslookup_box = named<QCheckBox>(app, "nslookup_box");
    w.trace_all_ips_box = named<QCheckBox>(app, "trace_all_ips_box");
    w.tracert_box = named<QCheckBox>(app, "tracert_box");
    w.tracetcp_box = named<QCheckBox>(app, "tracetcp_box");
    for (const char* lane : {"info", "left", "right"})
    {
        w.outputs[lane] = with_property<QPlainTextEdit>(app, "lane", lane);
        for (QLabel* label : app.findChildren<QLabel*>())
            if (label->property("lane").toString() == QLatin1String(lane))
                (label->objectName() == QLatin1String("card_title") ? w.pane_titles : w.lane_status)[lane] = label;
        w.graph_toggles[lane] = with_property<QToolButton>(app, "lane", lane);
    }
    w.info_output = w.outputs["info"];
    return w;
}

// Whether a layout pass waits on the window's layout timer.
inline bool layout_pending(const App& app)
{
    return app.findChild<QTimer*>("layout_timer")->isActive();
}

// A pane's ping view (left: the destinations, right: the gateway), null until the window made it.
inline PingView* ping_view(const App& app, Lane lane)
{
    return app.findChild<PingView*>(lane == Lane::right ? "ping_view_right" : "ping_view_left");
}

} // namespace hopwatch::test
