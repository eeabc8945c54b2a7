// The online drivers view: header with the count and the refresh button, then the cards or,
// with none, a message in their place.
#pragma once

#include <QString>
#include <vector>

#include "ui/drivers_list.h"
#include "ui/window_actions.h"

class QFrame;
class QLabel;
class QPushButton;
class QStackedLayout;
class QWidget;

namespace calvora::tracker::ui {

// One render of the drivers view: header texts and the cards (or, with none, the message).
struct DriversRender {
    QString badge_text;     // online_count_badge
    QString nav_text;       // tab_drivers_btn
    QString subtitle_text;  // drivers_status_subtitle
    std::vector<DriverCard> cards;
    QString empty_message;
};

class DriversView {
public:
    DriversView(QWidget* parent, WindowActions& actions);

    // The header texts and the list of `render` (the navigation text is the sidebar's).
    void render(const DriversRender& render);

    QFrame* view_drivers = nullptr;
    QLabel* drivers_status_subtitle = nullptr;
    QLabel* online_count_badge = nullptr;
    QPushButton* drivers_refresh_btn = nullptr;
    DriversListView* drivers_scroll = nullptr;  // the cards; shown in place of the label below
    QLabel* empty_drivers_lbl = nullptr;

private:
    QStackedLayout* m_stack = nullptr;  // the message label or the cards
};

}  // namespace calvora::tracker::ui
