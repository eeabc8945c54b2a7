// The shift view: the session's driving time and kilometres, and the event log's second box.
#pragma once

class QFrame;
class QLabel;
class QPlainTextEdit;
class QWidget;

namespace calvora::tracker::ui {

class ShiftView {
public:
    explicit ShiftView(QWidget* parent);

    QFrame* view_shift = nullptr;
    QLabel* lbl_shift_timer = nullptr;
    QLabel* lbl_shift_km = nullptr;
    QPlainTextEdit* shift_console = nullptr;
};

}  // namespace calvora::tracker::ui
