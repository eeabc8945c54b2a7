// Keeps a one-line bar whole when the window is narrower than its full content: ordered steps
// (narrow the gaps, take the texts smaller, move a group to a second row) are taken one at a time until the row's
// minimum width fits, and given back in reverse order when there is room again.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <vector>

class QBoxLayout;
class QEvent;
class QLabel;
class QWidget;

namespace calvora::tracker::ui {

class RowFitter : public QObject {
public:
    struct Step {
        std::function<int()> saving;       // pixels the step frees, for the current texts
        std::function<void(bool)> apply;   // take (true) or give back (false); idempotent
    };

    // Watches `row` (a widget with a layout) for resizes and layout changes.
    RowFitter(QWidget* row, std::vector<Step> steps);

    int level() const { return m_level; }  // number of steps taken
    void fit();

    // Hides the widgets; each carries its own gap to the next element (margins inside it).
    static Step hide(std::vector<QWidget*> widgets);
    // Two lines at the best break; a label that is empty or one word saves nothing.
    static Step wrap(QLabel* label);
    // The labels' and buttons' texts `px` pixels smaller than built (given back: `px` - 1).
    static Step shrink(std::vector<QWidget*> widgets, int px);
    // Moves `group` from its place in `from` to the start of `to`, and back to that place.
    static Step move(QWidget* group, QBoxLayout* from, QBoxLayout* to);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_row;
    std::vector<Step> m_steps;
    int m_level = 0;
    bool m_fitting = false;
};

// Width of the first (wider) line when `text` is broken into two lines at the space that makes
// that line narrowest, in the label's font; the one-line width when no break can be made.
int two_line_width(const QLabel* label, const QString& text);

}  // namespace calvora::tracker::ui
