// The HUD window: two rounded cards of labels on a see-through, never-focused window.
#include "overlay/qt/in_game_hud_overlay.h"

#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "calvora/platform/display_scale.h"

namespace calvora::tracker::overlay {

namespace {

QFont hud_font(int size, bool bold, bool mono = false) {
    QFont f(mono ? QStringLiteral("Consolas") : QStringLiteral("Segoe UI"), size);
    if (mono) f.setStyleHint(QFont::Monospace);
    f.setBold(bold);
    return f;
}

// Colours go through a style sheet; it is set only when the colour changes, since the live
// refresh calls update_data many times a second.
void set_color(QLabel* label, const std::string& color) {
    if (color.empty()) return;
    const QString c = QString::fromStdString(color);
    if (label->property("hudColor").toString() == c) return;
    label->setProperty("hudColor", c);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(c));
}

void set_text(QLabel* label, const std::string& text) { label->setText(QString::fromStdString(text)); }

}  // namespace

// A frame with a rounded, bordered background. Painted by hand because a style-sheet radius
// larger than half the frame's height is dropped altogether (square corners).
class RoundedCard final : public QFrame {
public:
    RoundedCard(int radius, QString background, QString border)
        : m_radius(radius), m_background(std::move(background)), m_border(std::move(border)) {
        setAttribute(Qt::WA_TranslucentBackground);
    }
    void set_colors(const QString& background, const QString& border) {
        if (background == m_background && border == m_border) return;
        m_background = background;
        m_border = border;
        update();
    }
    QString background() const { return m_background; }
    QString border() const { return m_border; }
    // Smoothed edges blend with what lies beneath; on a window cut to the cards nothing does, so
    // their edges are drawn hard there.
    void set_smooth_edges(bool smooth) {
        if (smooth == m_smooth) return;
        m_smooth = smooth;
        update();
    }
    // The card's rounded outline in its own coordinates, `inset` pixels inside its rectangle: the
    // middle of its border line at 0.5, its outer edge (the window's shape where nothing blends a
    // see-through background) at 0, the inside of the border at 1.
    QPainterPath outline(qreal inset = 0.5) const {
        const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
        const qreal radius = std::min<qreal>({static_cast<qreal>(m_radius), r.height() / 2, r.width() / 2});
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        return path;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (!m_smooth) {
            // The window's shape ends at the outer edge: the border is what the inner fill leaves.
            p.fillRect(rect(), QColor(m_border));
            p.fillPath(outline(1), QColor(m_background));
            return;
        }
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(m_border), 1));
        p.setBrush(QColor(m_background));
        p.drawPath(outline());
    }

private:
    int m_radius;
    QString m_background, m_border;
    bool m_smooth = true;
};

// Press, move and release on any widget of the HUD drag the whole window. The controller keeps
// the stored (physical) pixels; the pointer comes in the toolkit's.
class InGameHUDOverlay::DragFilter final : public QObject {
public:
    DragFilter(InGameHUDOverlay& hud, HudController& controller, QWidget* window)
        : m_hud(hud), m_controller(controller), m_window(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) {
            return QObject::eventFilter(watched, event);
        }
        auto* me = static_cast<QMouseEvent*>(event);
        const HudPoint local = m_hud.to_physical(me->position());
        if (type == QEvent::MouseButtonPress && me->button() == Qt::LeftButton) {
            m_controller.drag_press(local);
            return true;
        }
        if (type == QEvent::MouseMove && (me->buttons() & Qt::LeftButton)) {
            m_controller.drag_move(m_hud.to_physical(m_window->pos()), local);
            return true;
        }
        if (type == QEvent::MouseButtonRelease && me->button() == Qt::LeftButton) {
            m_controller.drag_release();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    InGameHUDOverlay& m_hud;
    HudController& m_controller;
    QWidget* m_window;
};

// Calls back when a watched widget is moved or resized (after its new geometry is set).
class InGameHUDOverlay::GeometryWatcher final : public QObject {
public:
    explicit GeometryWatcher(std::function<void()> changed) : m_changed(std::move(changed)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move) m_changed();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_changed;
};

InGameHUDOverlay::InGameHUDOverlay(AppContext& ctx, InGameHudHooks hooks, std::optional<int> pos_x,
                                   std::optional<int> pos_y, QWidget* master)
    : m_window(new QWidget(master, Qt::Window | Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                       Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus)),
      m_hooks(std::move(hooks)),
      m_controller(ctx.ui, *this,
                   HudHooks{[this] { return m_hooks.is_ets2_foreground && m_hooks.is_ets2_foreground(window_id()); },
                            [this] {
                                if (m_hooks.save_config) m_hooks.save_config();
                            },
                            [&ctx](int x, int y) {
                                // The settings writer stores the position from the state.
                                ctx.state.overlay_pos_x = std::optional<int>(x);
                                ctx.state.overlay_pos_y = std::optional<int>(y);
                            }},
                   pos_x, pos_y) {
    build();
    m_controller.start();
}

InGameHUDOverlay::~InGameHUDOverlay() {
    delete m_window.data();  // its children and the drag filter go with it
}

void InGameHUDOverlay::build() {
    QWidget* w = m_window;
    w->setObjectName(QStringLiteral("InGameHUDOverlay"));
    w->setWindowTitle(QStringLiteral("Calvora HUD"));
    // The see-through background colour of the design: nothing of the window itself is drawn.
    w->setAttribute(Qt::WA_TranslucentBackground);
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setAttribute(Qt::WA_X11DoNotAcceptFocus);
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    w->setWindowOpacity(HUD_OPACITY);
    w->setFocusPolicy(Qt::NoFocus);

    auto* outer = new QVBoxLayout(w);
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(3);
    outer->setSizeConstraint(QLayout::SetFixedSize);  // the window takes the size its content asks

    const auto make = [&](const char* name, const char* text, QFont font, const char* color) {
        auto* l = new QLabel(QString::fromUtf8(text));
        l->setObjectName(QString::fromUtf8(name));
        l->setFont(font);
        l->setFocusPolicy(Qt::NoFocus);
        set_color(l, color);
        m_labels[name] = l;
        return l;
    };
    const auto card = [&](const char* name, int radius) {
        auto* f = new RoundedCard(radius, QStringLiteral("#080e18"), QStringLiteral("#dc2626"));
        f->setObjectName(QString::fromUtf8(name));
        outer->addWidget(f);
        m_cards.push_back(f);
        return f;
    };

    // Status card.
    QFrame* status = card("statusCard", 16);
    auto* row = new QHBoxLayout(status);
    row->setContentsMargins(9, 3, 9, 3);
    row->setSpacing(0);
    const auto add = [](QHBoxLayout* r, QWidget* widget, int before, int after) {
        if (before) r->addSpacing(before);
        r->addWidget(widget);
        if (after) r->addSpacing(after);
    };
    add(row, make("brand", "⚡ CALVORA", hud_font(10, true), "#ef4444"), 0, 6);
    add(row, make("divider0", "|", hud_font(10, false), "#334155"), 0, 6);
    QFont dot_font;
    dot_font.setPointSize(9);
    add(row, make("driver_dot", "●", dot_font, "#64748b"), 0, 3);
    add(row, make("driver_name", "@Nelogat", hud_font(10, true), "#f59e0b"), 0, 5);
    add(row, make("driver_code", "--", hud_font(9, true, true), "#64748b"), 0, 8);
    add(row, make("link_icon", "🎮", dot_font, "#cbd5e1"), 0, 2);
    add(row, make("link", "ETS2 SDK", hud_font(9, true), "#cbd5e1"), 0, 8);

    m_mode_pill = new RoundedCard(10, QStringLiteral("#064e3b"), QStringLiteral("#059669"));
    m_mode_pill->setObjectName(QStringLiteral("modePill"));
    auto* pill = new QHBoxLayout(m_mode_pill);
    pill->setContentsMargins(5, 1, 6, 1);
    pill->setSpacing(4);
    QFont icon_font;
    icon_font.setPointSize(8);
    pill->addWidget(make("mode_icon", "🕹️", icon_font, "#34d399"));
    pill->addWidget(make("mode_name", "Singleplayer", hud_font(9, true), "#34d399"));
    add(row, m_mode_pill, 0, 8);

    add(row, make("points_dot", "●", dot_font, "#64748b"), 0, 3);
    add(row, make("points", "-- / 15 PCT", hud_font(9, true, true), "#64748b"), 0, 4);
    add(row, make("speed", "", hud_font(9, true, true), "#ef4444"), 4, 0);

    // Route card.
    QFrame* route = card("routeCard", 12);
    auto* rrow = new QHBoxLayout(route);
    rrow->setContentsMargins(9, 2, 9, 2);
    rrow->setSpacing(0);
    add(rrow, make("cargo", "🔒 Nelogat", hud_font(9, true), "#f59e0b"), 0, 5);
    add(rrow, make("divider1", "|", hud_font(9, false), "#1e293b"), 0, 5);
    add(rrow, make("route", "⚠️ Conectare necesară în Calvora Tracker", hud_font(9, true), "#94a3b8"), 0, 5);
    add(rrow, make("divider2", "|", hud_font(9, false), "#1e293b"), 0, 5);
    add(rrow, make("remaining", "⏳ Inactiv", hud_font(9, true, true), "#64748b"), 0, 0);
    rrow->addStretch(1);

    // Every widget, the window included, carries the drag.
    m_drag = new DragFilter(*this, m_controller, w);
    m_drag->setParent(w);
    w->installEventFilter(m_drag);
    for (QWidget* child : w->findChildren<QWidget*>()) child->installEventFilter(m_drag);
    // A shaped window follows its cards as texts change their size.
    auto* watcher = new GeometryWatcher([this] {
        if (m_shaped) apply_shape();
    });
    watcher->setParent(w);
    for (RoundedCard* c : m_cards) c->installEventFilter(watcher);
    w->adjustSize();
}

void InGameHUDOverlay::settle_layout() {
    // While the window is hidden Qt defers layout: a label whose text grew does not yet widen its
    // card or the window.
    for (QWidget* child : m_window->findChildren<QWidget*>()) child->updateGeometry();
    if (QLayout* layout = m_window->layout()) {
        layout->invalidate();
        layout->activate();
    }
}

void InGameHUDOverlay::apply_shape() {
    for (RoundedCard* c : m_cards) c->set_smooth_edges(!m_shaped);
    if (!m_shaped) {
        m_window->clearMask();
        return;
    }
    QRegion shape;
    for (RoundedCard* c : m_cards) {
        const QPainterPath outline = c->outline(0).translated(c->mapTo(m_window.data(), QPoint(0, 0)));
        shape += QRegion(outline.toFillPolygon().toPolygon());
    }
    m_window->setMask(shape);
}

QLabel* InGameHUDOverlay::label(const std::string& name) const {
    const auto it = m_labels.find(name);
    return it == m_labels.end() ? nullptr : it->second;
}

std::pair<std::string, std::string> InGameHUDOverlay::mode_pill_colors() const {
    return {m_mode_pill->background().toStdString(), m_mode_pill->border().toStdString()};
}

platform::WindowId InGameHUDOverlay::window_id() const {
    return static_cast<platform::WindowId>(m_window->winId());
}

HudPoint InGameHUDOverlay::get_top_right_pos() { return default_position(); }

QScreen* InGameHUDOverlay::hud_screen() const {
    return m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
}

double InGameHUDOverlay::display_scale() const {
    QScreen* screen = hud_screen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

HudPoint InGameHUDOverlay::to_physical(QPointF logical) const {
    const double scale = display_scale();
    return {platform::to_physical_pixels(logical.x(), scale), platform::to_physical_pixels(logical.y(), scale)};
}

QPoint InGameHUDOverlay::to_logical(int x, int y) const {
    const double scale = display_scale();
    return {platform::to_logical_pixels(x, scale), platform::to_logical_pixels(y, scale)};
}

HudPoint InGameHUDOverlay::default_position() {
    QScreen* screen = hud_screen();
    if (!screen) return HUD_FALLBACK_POS;
    settle_layout();  // else the hint would be stale
    const int requested = m_window->sizeHint().width();
    const int screen_width = screen->geometry().width();
    if (screen_width <= 0) return HUD_FALLBACK_POS;
    // The rule's distances are the HUD's own size and spacing, which the display scale enlarges
    // alike: it runs in the toolkit's pixels, and the place is kept in physical ones.
    const HudPoint logical = top_right_pos(screen_width, requested);
    return to_physical(QPointF(logical.x, logical.y));
}

void InGameHUDOverlay::show_at(int x, int y) {
    // Without a compositing manager the see-through background would show black: the window is
    // cut to its cards instead (their own pixels then opaque). Decided at every show, which
    // follows every return of the game to the front.
    m_shaped = !platform::compositing_manager_running();
    settle_layout();
    apply_shape();
    m_window->move(to_logical(x, y));
    m_window->show();
    m_window->raise();
}

void InGameHUDOverlay::hide_window() { m_window->hide(); }

void InGameHUDOverlay::move_to(int x, int y) { m_window->move(to_logical(x, y)); }

void InGameHUDOverlay::apply(const HudView& v) {
    const auto put = [this](const char* name, const std::string& text, const std::string& color) {
        QLabel* l = label(name);
        set_text(l, text);
        set_color(l, color);
    };
    // Driver block.
    put("driver_name", v.driver_name, v.driver_name_color);
    put("driver_code", v.driver_code, v.driver_code_color);
    set_color(label("points_dot"), v.points_dot_color);
    put("points", v.points_text, v.points_color);
    // Link block.
    put("link", v.link_text, v.link_color);
    set_color(label("driver_dot"), v.driver_dot_color);
    // Mode pill.
    m_mode_pill->set_colors(QString::fromStdString(v.pill_background), QString::fromStdString(v.pill_border));
    set_text(label("mode_icon"), v.mode_icon);
    put("mode_name", v.mode_name, v.mode_color);
    // Speed label.
    put("speed", v.speed_text, v.speed_color);
    // Route row.
    put("cargo", v.cargo_text, v.cargo_color);
    put("route", v.route_text, v.route_color);
    put("remaining", v.remaining_text, v.remaining_color);
    set_color(label("divider1"), v.divider_color);
    set_color(label("divider2"), v.divider_color);
}

}  // namespace calvora::tracker::overlay
