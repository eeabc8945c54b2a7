// Step-wise compaction of a one-line bar (see row_fitter.h).
#include "ui/row_fitter.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QWidget>
#include <algorithm>

namespace calvora::tracker::ui {

namespace {

const char* P_WRAPPED = "cv_wrapped";

int one_line_width(const QLabel* label, const QString& text) {
    return QFontMetrics(label->font()).horizontalAdvance(text);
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
    int full = lay->minimumSize().width();
    for (int i = 0; i < m_level; ++i) full += m_steps[i].saving();

    const int room = m_row->width();
    int target = 0;
    int needed = full;
    while (needed > room && target < static_cast<int>(m_steps.size())) needed -= m_steps[target++].saving();

    for (int i = m_level; i < target; ++i) m_steps[i].apply(true);
    for (int i = m_level - 1; i >= target; --i) m_steps[i].apply(false);
    m_level = target;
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

}  // namespace calvora::tracker::ui
