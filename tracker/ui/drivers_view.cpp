/*
 * Builds the online drivers page once, then refills the same widgets on each render. The
 * constructor puts a header band above a stacked area that holds the message label and the card
 * list, with the label showing until a render brings cards. Texts and colours arrive finished; the
 * refresh button only calls into WindowActions, and the result has to come back through render().
 */
#include "ui/drivers_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "ui/pieces.h"

namespace calvora::tracker::ui {

DriversView::DriversView(QWidget* parent, WindowActions& actions) {
    view_drivers = new QFrame(parent);
    auto* col = vbox(view_drivers, 0, 0, 0, 0, 10);
    // Stays null until header_band fills it in, so the badge and the button can join the header
    // row only after that call.
    QHBoxLayout* row = nullptr;
    QFrame* header = header_band(view_drivers, QStringLiteral("📡 COLEGI PE TRASEU // RADAR CONVOI"), QStringLiteral("#dc2626"),
                                 QStringLiteral("Sincronizare în timp real cu flota Calvora VTC..."),
                                 &drivers_status_subtitle, &row);
    online_count_badge = badge(header, QStringLiteral("🟢 0 Online"), ui_font(12, true), QStringLiteral("#34d399"),
                               QStringLiteral("#062e1e"), 8, 12, 4);
    row->addWidget(online_count_badge, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    const Look refresh = button_look(QStringLiteral("#dc2626"), QStringLiteral("#ef4444"), QStringLiteral("#f87171"), QStringLiteral("#ffffff"), 6);
    drivers_refresh_btn = make_button(header, QStringLiteral("🔄 Actualizează"), ui_font(11, true), refresh, 115, 32);
    // `actions` is held by reference and must live as long as the button can be clicked; with
    // view_drivers as context, the connection ends when that frame is destroyed.
    QObject::connect(drivers_refresh_btn, &QPushButton::clicked, view_drivers, [&actions] { actions.fetch_online_drivers_list(); });
    row->addWidget(drivers_refresh_btn, 0, Qt::AlignVCenter);
    col->addWidget(header);

    auto* list_area = new QWidget(view_drivers);
    m_stack = new QStackedLayout(list_area);
    empty_drivers_lbl = make_label(list_area, QStringLiteral("Se încarcă lista de colegi conectați..."), ui_font(13),
                                   QStringLiteral("#64748b"));
    empty_drivers_lbl->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    empty_drivers_lbl->setContentsMargins(0, 40, 0, 40);
    m_stack->addWidget(empty_drivers_lbl);
    drivers_scroll = new DriversListView(list_area);
    m_stack->addWidget(drivers_scroll);
    m_stack->setCurrentWidget(empty_drivers_lbl);
    col->addWidget(list_area, 1);
}

void DriversView::render(const DriversRender& render) {
    online_count_badge->setText(render.badge_text);
    drivers_status_subtitle->setText(render.subtitle_text);
    // The whole list is replaced; the view paints only the cards on screen, so any number of
    // them costs one model reset.
    drivers_scroll->cards_model()->set_cards(render.cards);
    // empty_message is read only when there are no cards. With cards, the list goes back to its
    // top on each render, so the scroll position is not kept.
    if (render.cards.empty()) {
        empty_drivers_lbl->setText(render.empty_message);
        m_stack->setCurrentWidget(empty_drivers_lbl);
    } else {
        drivers_scroll->scrollToTop();
        m_stack->setCurrentWidget(drivers_scroll);
    }
}

}  // namespace calvora::tracker::ui
