// Step-wise compaction of a one-line bar (see row_fitter.h).
#include "ui/row_fitter.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QBoxLayout>
#include <QLayout>
#include <QWidget>
#include <algorithm>
#include <memory>

namespace calvora::tracker::ui {

namespace {

const char* P_WRAPPED = "cv_wrapped";

int one_line_width(const QLabel* label, const QString& text) {
    return QFontMetrics(label->font()).horizontalAdvance(text);
}

// Brings the sizes of the row's nested pieces up to date now rather than at their next
// layout pass, so the row's minimum width is measured with the texts and fonts just set. Only
// layouts already marked as changed do any work.
void settle_nested_layouts(QWidget* row) {
    const QList<QWidget*> pieces = row->findChildren<QWidget*>();
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
        if (QLayout* l = (*it)->layout()) l->activate();
}

const char* P_BASE_PX = "cv_base_px";

// The pixel size the widget was built with, remembered before the first change.
int base_pixel_size(QWidget* w) {
    if (!w->property(P_BASE_PX).isValid()) w->setProperty(P_BASE_PX, w->font().pixelSize());
    return w->property(P_BASE_PX).toInt();
}

QFont font_at(const QWidget* w, int px) {
    QFont f = w->font();
    f.setPixelSize(std::max(1, px));
    return f;
}

QString shown_text(const QWidget* w) {
    if (const auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
    return {};
}

// Width the widget takes in a row with its text in a font of `px` pixels: a label its text
// plus margins, a button at least its least width.
int width_at(QWidget* w, int px) {
    const QString text = shown_text(w);
    const int now = QFontMetrics(w->font()).horizontalAdvance(text);
    const int then = QFontMetrics(font_at(w, px)).horizontalAdvance(text);
    const int hint = w->sizeHint().width() - now + then;
    return std::max(w->minimumWidth(), hint);
}

}  // namespace

int two_line_width(const QLabel* label, const QString& text) {
    const QFontMetrics fm(label->font());
    int best = fm.horizontalAdvance(text);
    // Only breaks whose first line is the wider one: word wrap fills the first line greedily,
    // so at exactly that width it breaks where chosen and not at an earlier "/" or "-".
    for (qsizetype i = text.indexOf(QLatin1Char(' ')); i > 0; i = text.indexOf(QLatin1Char(' '), i + 1)) {
        const int first = fm.horizontalAdvance(text.left(i));
        if (first >= fm.horizontalAdvance(text.mid(i + 1))) best = std::min(best, first);
    }
    return best;
}

RowFitter::RowFitter(QWidget* row, std::vector<Step> steps) : QObject(row), m_row(row), m_steps(std::move(steps)) {
    row->installEventFilter(this);
}

bool RowFitter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_row && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest ||
                             event->type() == QEvent::Show))
        fit();
    return false;
}

void RowFitter::fit() {
    QLayout* lay = m_row->layout();
    if (m_fitting || !lay) return;
    m_fitting = true;
    // Steps already taken are renewed first, so a wrapped text that changed is measured anew.
    for (int i = 0; i < m_level; ++i) m_steps[i].apply(true);
    settle_nested_layouts(m_row);
    int full = lay->minimumSize().width();
    for (int i = 0; i < m_level; ++i) full += m_steps[i].saving();

    const int room = m_row->width();
    int target = 0;
    int needed = full;
    while (needed > room && target < static_cast<int>(m_steps.size())) needed -= m_steps[target++].saving();

    for (int i = m_level; i < target; ++i) m_steps[i].apply(true);
    for (int i = m_level - 1; i >= target; --i) m_steps[i].apply(false);
    m_level = target;
    // The savings are estimates: measured again, a row still too wide takes the next steps.
    settle_nested_layouts(m_row);
    while (lay->minimumSize().width() > room && m_level < static_cast<int>(m_steps.size())) {
        m_steps[m_level++].apply(true);
        settle_nested_layouts(m_row);
    }
    m_fitting = false;
}

RowFitter::Step RowFitter::hide(std::vector<QWidget*> widgets) {
    Step s;
    s.saving = [widgets] {
        int sum = 0;
        for (QWidget* w : widgets) sum += w->sizeHint().width();
        return sum;
    };
    s.apply = [widgets](bool take) {
        for (QWidget* w : widgets) {
            // Own mark, not isHidden(): a child of a window not shown yet counts as hidden.
            if (w->property("cv_fit_hidden").toBool() == take) continue;
            w->setProperty("cv_fit_hidden", take);
            w->setVisible(!take);
        }
    };
    return s;
}

RowFitter::Step RowFitter::wrap(QLabel* label) {
    Step s;
    s.saving = [label] {
        const QString t = label->text();
        return std::max(0, one_line_width(label, t) - two_line_width(label, t));
    };
    s.apply = [label](bool take) {
        if (take) {
            const QString t = label->text();
            const QMargins m = label->contentsMargins();
            const int w = two_line_width(label, t) + m.left() + m.right() + 2;  // +2: rounding room
            const bool changed = !label->property(P_WRAPPED).toBool() || label->minimumWidth() != w;
            if (!label->wordWrap()) label->setWordWrap(true);
            label->setFixedWidth(w);
            label->setProperty(P_WRAPPED, true);
            if (changed && label->parentWidget()) label->parentWidget()->updateGeometry();
        } else if (label->property(P_WRAPPED).toBool()) {
            label->setWordWrap(false);
            label->setMinimumWidth(0);
            label->setMaximumWidth(QWIDGETSIZE_MAX);
            label->setProperty(P_WRAPPED, false);
            if (label->parentWidget()) label->parentWidget()->updateGeometry();
        }
    };
    return s;
}

RowFitter::Step RowFitter::shrink(std::vector<QWidget*> widgets, int px) {
    Step s;
    s.saving = [widgets, px] {
        int sum = 0;
        for (QWidget* w : widgets) {
            const int base = base_pixel_size(w);
            sum += width_at(w, base - px + 1) - width_at(w, base - px);
        }
        return sum;
    };
    s.apply = [widgets, px](bool take) {
        // Taking only makes smaller and giving back only larger: renewing the steps in order
        // (this one, then a further one) must not flip the fonts, which would relayout the row
        // and ask for the next fit without end.
        for (QWidget* w : widgets) {
            const int want = base_pixel_size(w) - (take ? px : px - 1);
            const int now = w->font().pixelSize();
            if (take ? now > want : now < want) w->setFont(font_at(w, want));
        }
    };
    return s;
}

RowFitter::Step RowFitter::move(QWidget* group, QBoxLayout* from, QBoxLayout* to) {
    Step s;
    s.saving = [group] { return group->sizeHint().width(); };
    auto home = std::make_shared<int>(0);  // the group's place in `from`
    s.apply = [group, from, to, home](bool take) {
        QBoxLayout* leave = take ? from : to;
        const int at = leave->indexOf(group);
        if (at < 0) return;
        if (take) *home = at;
        leave->removeWidget(group);
        if (take)
            to->insertWidget(0, group, 0, Qt::AlignVCenter);
        else
            from->insertWidget(*home, group, 0, Qt::AlignVCenter);
    };
    return s;
}

}  // namespace calvora::tracker::ui
