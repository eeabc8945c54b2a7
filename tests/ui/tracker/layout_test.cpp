// The window at its default 980 x 710: nothing in the top bar or the dashboard header is cut,
// whatever the connection and licence texts; the four boxes keep their 84 px; a wide window
// shows the full bar. And the login screen's check boxes draw a tick when ticked.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QCheckBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>
#include <cstdlib>
#include <cmath>

#include "ui/look.h"
#include "ui/tracker_window.h"

namespace {

using calvora::tracker::ui::TrackerWindow;
using calvora::tracker::ui::set_text_colour;

// Handling one event can post further ones: a text change asks for a layout, and the layout then
// resizes children. One pass may therefore end too early. Six passes are a fixed bound, so a
// layout that keeps asking for more cannot hang the test here.
void settle() {
    for (int i = 0; i < 6; ++i) QApplication::processEvents();
}

// Opens a real window at the given width and 710 px height, already on the app screen. The theme
// goes on before the widgets are built and measured, and the constructor returns after the events
// have been handled, so a test can read geometry at once.
struct Window {
    TrackerWindow w;
    explicit Window(int width) {
        calvora::tracker::ui::apply_dark_theme(*qApp);
        w.build_ui_layout();
        w.setMinimumSize(900, 650);  // as the program sets it; the layout must not widen the window
        w.resize(width, 710);
        w.show_app_screen();
        w.show();
        settle();
    }
};

// Every shown label and button inside `bar` lies inside it and has the room its text needs.
void expect_whole(QWidget* bar, const std::string& where) {
    // The bar's own rectangle starts at 0,0, so child positions have to be translated into the
    // bar's coordinates before they are compared with it.
    const QRect inside = bar->rect();
    for (QWidget* child : bar->findChildren<QWidget*>()) {
        // Visibility is asked relative to the bar, so a piece that is hidden on purpose is
        // skipped, while the state of the bar's own ancestors plays no part.
        if (!child->isVisibleTo(bar)) continue;
        const bool is_label = qobject_cast<QLabel*>(child) != nullptr;
        if (!is_label && !qobject_cast<QPushButton*>(child)) continue;
        // The search is recursive, so a label may sit several containers deep. Its own position is
        // relative to its direct parent, and mapTo turns that into a position in the bar.
        const QRect r(child->mapTo(bar, QPoint(0, 0)), child->size());
        const QString text = is_label ? static_cast<QLabel*>(child)->text() : static_cast<QPushButton*>(child)->text();
        EXPECT_TRUE(inside.contains(r)) << where << ": '" << text.toStdString() << "' at " << r.x() << "," << r.y()
                                        << " " << r.width() << "x" << r.height() << " leaves the bar "
                                        << inside.width() << "x" << inside.height();
        // A wrapping label may rightly be narrower than its whole text, so its width proves
        // nothing. What matters is whether its height is enough for the lines it breaks into at
        // the width it was given.
        if (auto* label = qobject_cast<QLabel*>(child); label && label->wordWrap()) {
            EXPECT_GE(r.height(), label->heightForWidth(r.width())) << where << ": wrapped '" << text.toStdString() << "'";
        } else {
            // Without wrapping, the size hint is the width needed by the full text on one line;
            // anything narrower means cut characters.
            EXPECT_GE(r.width(), child->sizeHint().width()) << where << ": '" << text.toStdString() << "' is cut";
        }
    }
}

// The label showing `text` inside `area`, shown and on one line.
::testing::AssertionResult shown_on_one_line(QWidget* area, const QString& text) {
    // The first label with exactly this text decides the result. A label whose text had been
    // shortened to fit does not match, so it is reported as missing.
    for (QLabel* l : area->findChildren<QLabel*>()) {
        if (l->text() != text) continue;
        if (!l->isVisibleTo(area)) return ::testing::AssertionFailure() << text.toStdString() << " is hidden";
        if (l->wordWrap()) return ::testing::AssertionFailure() << text.toStdString() << " is broken into lines";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << text.toStdString() << " is missing";
}

// Every piece of the top bar and the dashboard header is there, whatever the window's width.
void expect_every_piece_shown(TrackerWindow& w, const std::string& where) {
    QWidget* bar = w.top_bar->bar;
    // These are fixed texts, and the product name is looked up as two labels. The changing
    // connection, driver and licence texts are checked by the caller instead.
    for (const char* text : {"CAL", "VORA", "VTC", "NEXT-GEN GAMING COCKPIT // 2026 EDITION",
                             "🛡️ VITEZĂ MAX: 95 KM/H • AVERTIZARE 91+"})
        EXPECT_TRUE(shown_on_one_line(bar, QString::fromUtf8(text))) << where;
    QWidget* header = w.dashboard->auth_banner;
    for (const char* text : {"⚡ CALVORA VTC", "🎮"}) EXPECT_TRUE(shown_on_one_line(header, QString::fromUtf8(text))) << where;
    // The separators share one text, so looking for the first match would not notice one that is
    // gone; they are counted instead.
    int separators = 0;
    for (QLabel* l : header->findChildren<QLabel*>())
        if (l->text() == QStringLiteral("│") && l->isVisibleTo(header)) ++separators;
    EXPECT_EQ(separators, 3) << where;
    // The pieces have different widget classes. The casts give the list a single element type,
    // without which the loop would not compile.
    for (QWidget* piece : {static_cast<QWidget*>(w.dashboard->lbl_dash_sdk), static_cast<QWidget*>(w.dashboard->dash_mode_pill),
                           static_cast<QWidget*>(w.dashboard->dash_pts_pill), static_cast<QWidget*>(w.dashboard->btn_logout)})
        EXPECT_TRUE(piece->isVisibleTo(&w)) << where << ": " << piece->metaObject()->className();
}

// With CALVORA_SHOT_DIR set, the window as drawn goes to <dir>/<name>.png for a person to
// look at (the documentation's screenshots come from here).
void save_shot(QWidget& w, const char* name) {
    const char* dir = std::getenv("CALVORA_SHOT_DIR");
    // Unset and empty both mean no picture, so an ordinary run writes no files.
    if (!dir || !*dir) return;
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
    w.grab().save(QStringLiteral("%1/%2@%3.png").arg(QString::fromLocal8Bit(dir), QString::fromLatin1(name), scale));
}

TEST(Layout, TopBarAndDashboardHeaderStayWholeAtTheDefaultSize) {
    struct Case {
        const char* capsule;
        const char* status;
        const char* driver;
        const char* code;
        const char* phone;
        const char* hud;
    };
    // The texts range from an empty status and a "--" code to the long fund warning, since both an
    // empty and a full label can upset the layout.
    const Case cases[] = {
        {"● TELEMETRIE: STANDBY", "", "@Nelogat", "--", "📱 RigPhone [INS]", "🖥️ HUD [F9]"},
        {"● SINGLEPLAYER CONECTAT", "", "@demo", "CV-VORA-0001", "📱 RigPhone [DESCHIS]", "🖥️ HUD [ACTIV]"},
        {"● TRUCKERSMP CONECTAT", "⚠️ Fond: 1234/2000 km (+3 PCT)", "@sofer_nou", "CV-VORA-SOFER_NO",
         "📱 RigPhone [DESCHIS]", "🖥️ HUD [F9]"},
        {"⏸️ DOAR APLICAȚIE (STANDBY)", "🔴 Permis Suspendat", "@demo", "CV-VORA-DEMO", "📱 RigPhone [DESCHIS]",
         "🖥️ HUD [ACTIV]"},
        {"● DECONECTAT (STANDBY)", "Neconectat", "@sofer", "--", "📱 RigPhone [INS]", "🖥️ HUD [F9]"},
    };
    // One window serves all the cases in turn, so the bars must also adapt from one set of texts
    // to the next, not just lay out well from new.
    Window win(980);
    TrackerWindow& w = win.w;
    // If the contents forced the window wider than 980, the checks below would pass at the wrong
    // size, so the test stops here instead.
    ASSERT_EQ(w.width(), 980);
    QWidget* top_bar = w.top_bar->conn_capsule->parentWidget();
    for (const Case& c : cases) {
        set_text_colour(w.top_bar->conn_lbl, QString::fromUtf8(c.capsule), QStringLiteral("#34d399"));
        set_text_colour(w.dashboard->driver_status_lbl, QString::fromUtf8(c.status), QStringLiteral("#f59e0b"));
        w.dashboard->lbl_active_driver->setText(QString::fromUtf8(c.driver));
        w.dashboard->lbl_dash_code->setText(QString::fromUtf8(c.code));
        calvora::tracker::ui::set_button_text(w.top_bar->btn_phone_toggle, QString::fromUtf8(c.phone));
        calvora::tracker::ui::set_button_text(w.top_bar->btn_overlay_toggle, QString::fromUtf8(c.hud));
        // The new texts have only requested a layout so far; measuring before it has run would
        // read the geometry of the previous case.
        settle();
        expect_every_piece_shown(w, c.capsule);
        expect_whole(top_bar, std::string("top bar with ") + c.capsule);
        expect_whole(w.dashboard->auth_banner, std::string("header with '") + c.status + "'");
        // The texts other code writes are never shortened to make them fit.
        EXPECT_EQ(w.top_bar->conn_lbl->text(), QString::fromUtf8(c.capsule));
        // The width checks compare a label with whatever text it holds now, so a shortened text
        // would pass them. Comparing with the text that was set closes that gap.
        EXPECT_EQ(w.dashboard->driver_status_lbl->text(), QString::fromUtf8(c.status));
        EXPECT_TRUE(w.top_bar->conn_lbl->isVisibleTo(&w));
        EXPECT_TRUE(w.dashboard->btn_logout->isVisibleTo(&w));
        EXPECT_TRUE(w.dashboard->dash_pts_pill->isVisibleTo(&w));
    }

    // The labels are the values inside the boxes; the fixed height belongs to the box, which is
    // each label's parent widget.
    for (QLabel* value : {w.dashboard->lbl_truck_name, w.dashboard->lbl_dmg, w.dashboard->lbl_max_speed, w.dashboard->lbl_fuel})
        EXPECT_EQ(value->parentWidget()->height(), 84) << value->text().toStdString();
    // Taken after the loop, so the picture shows the texts of the last case.
    save_shot(w, "dashboard-980");
}

TEST(Layout, AWideWindowShowsTheBarsAtFullSizeAndANarrowOneCompactsThemWithoutHiding) {
    Window win(1600);
    TrackerWindow& w = win.w;
    QWidget* top_bar = w.top_bar->bar;
    QLabel* sdk = w.dashboard->lbl_dash_sdk;
    // Two pieces share a row when their vertical centres, in header coordinates, are less than 4
    // px apart. Centres are used because pieces on one row can differ in height, and the margin
    // absorbs rounding.
    const auto same_row = [&](QWidget* a, QWidget* b) {
        const QWidget* header = w.dashboard->auth_banner;
        return std::abs(a->mapTo(header, a->rect().center()).y() - b->mapTo(header, b->rect().center()).y()) < 4;
    };
    // Qt returns -1 here for a font sized in points, so comparing with 11 also requires that the
    // font is set in pixels.
    const auto px = [](QWidget* piece) { return piece->font().pixelSize(); };
    expect_every_piece_shown(w, "wide");
    expect_whole(top_bar, "wide top bar");
    expect_whole(w.dashboard->auth_banner, "wide header");
    EXPECT_EQ(px(w.top_bar->conn_lbl), 11) << "texts at their full size";
    EXPECT_TRUE(same_row(sdk, w.dashboard->dash_pts_pill)) << "the header on one row";

    // The same window is shrunk rather than a new one opened, so this covers the change from full
    // to compact while running.
    w.resize(980, 710);
    settle();
    expect_every_piece_shown(w, "980");
    expect_whole(top_bar, "top bar at 980");
    expect_whole(w.dashboard->auth_banner, "header at 980");
    // The two checks together fix the shape of the compact header: the licence pill has left the
    // row of the SDK label, while the sign-out button is still on it.
    EXPECT_FALSE(same_row(sdk, w.dashboard->dash_pts_pill)) << "the licence half on a second row";
    EXPECT_TRUE(same_row(sdk, w.dashboard->btn_logout)) << "the sign-out button stays on the first";

    // At the smallest size the program allows, the bar is whole too; widening gives it all back.
    w.resize(900, 710);
    settle();
    expect_every_piece_shown(w, "900");
    expect_whole(top_bar, "top bar at 900");
    // Going back to the starting width shows that compacting is reversible: the font must be 11 px
    // again and the header a single row, not stuck in the compact form.
    w.resize(1600, 710);
    settle();
    EXPECT_EQ(px(w.top_bar->conn_lbl), 11);
    EXPECT_TRUE(same_row(sdk, w.dashboard->dash_pts_pill));
    expect_whole(top_bar, "top bar widened again");
}

// Counts the layout passes asked of the watched widgets.
class LayoutRequests : public QObject {
public:
    // The widgets are not owned, just watched. Qt drops the filter when this object is destroyed,
    // so it may go before the widgets do.
    explicit LayoutRequests(std::vector<QWidget*> watched) {
        for (QWidget* w : watched) w->installEventFilter(this);
    }
    int count = 0;

protected:
    // Returning false passes the event on, so counting does not change what the widgets receive.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::LayoutRequest) ++count;
        return false;
    }
};

TEST(Layout, ACompactedBarIsLeftAloneOnceItFits) {
    // Keeping the bars whole must not turn into a layout pass after layout pass, which would
    // keep the program busy while nothing changes.
    for (const int width : {980, 900, 1600}) {
        Window win(width);
        TrackerWindow& w = win.w;
        set_text_colour(w.top_bar->conn_lbl, QStringLiteral("⏸️ DOAR APLICAȚIE (STANDBY)"), QStringLiteral("#34d399"));
        // The text change causes layout passes of its own. They must be over before counting
        // starts, or they would be taken for the endless kind.
        settle();
        LayoutRequests requests({w.top_bar->bar, w.dashboard->auth_banner});
        // Twenty rounds give a bar that answers each layout with a new request plenty of chances
        // to show it. After settling, even a single request fails the test.
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents();
            QApplication::sendPostedEvents();
        }
        EXPECT_EQ(requests.count, 0) << "window " << width << " px wide";
    }
}

// Counts pixels of the box area that are near `colour`.
int count_near(const QImage& img, const QRect& area, QColor colour) {
    int n = 0;
    // QRect's bottom and right are the last row and column inside the rectangle, hence the
    // inclusive comparisons. The rectangle is used directly as pixel coordinates of the image.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // The distance is the sum of the three channel differences. For #ff2a55, a pixel of
            // (255, 60, 100) is 18 + 15 = 33 away and counts. White is 213 + 170 = 383 away, so no
            // pixel can count as near both.
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) < 60)
                ++n;
        }
    return n;
}

TEST(Layout, TickedCheckBoxShowsATickOnItsColour) {
    Window win(980);
    TrackerWindow& w = win.w;
    w.show_login_screen();
    settle();
    QCheckBox* box = w.login_screen->chk_remember_me;
    // The rest compares a ticked box with a cleared one, so it makes sense only if the box starts
    // ticked.
    ASSERT_TRUE(box->isChecked());
    QStyleOptionButton opt;
    opt.initFrom(box);
    // The style is asked where it draws the indicator. The answer is in the check box's own
    // coordinates, the same as those of the grabbed image, and leaves the caption out of the
    // count.
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
    EXPECT_EQ(indicator.size(), QSize(18, 18));

    const QImage ticked = box->grab().toImage();
    // The indicator has 18 x 18 = 324 pixels. The limits of 100 and 10 are far below that, so
    // smoothed edges and the exact shape of the tick do not matter.
    const int red = count_near(ticked, indicator, QColor("#ff2a55"));
    const int white = count_near(ticked, indicator, QColor("#ffffff"));
    EXPECT_GT(red, 100) << "the ticked box is filled with its colour";
    EXPECT_GT(white, 10) << "and carries a white tick";

    box->setChecked(false);
    // grab() draws the widget there and then, so the new state shows without handling events
    // first.
    const QImage clear = box->grab().toImage();
    EXPECT_LT(count_near(clear, indicator, QColor("#ff2a55")), 20);
    // No white at all in the cleared box proves that the white counted earlier came from the tick
    // and not from the frame or background.
    EXPECT_EQ(count_near(clear, indicator, QColor("#ffffff")), 0);
}

}  // namespace
