// Driver cards painted by a delegate (see drivers_list.h). Geometry follows the card design:
// frame "#0c111c", corner 8, border 1 "#1e293b", margins 2; 4; top row 12; (10, 4) with the title
// (13 bold, white) and the pill (10 bold, corner 6, inner margin 8; 2); details 12; (0, 10).
#include "ui/drivers_list.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>

#include "ui/look.h"

namespace calvora::tracker::ui {

namespace {

// Pixel distances used by both sizeHint and paint. The two must add up the same parts, or the
// card's content no longer fits its row.
constexpr int OUTER_H = 2, OUTER_V = 4, PAD = 12, TOP = 10, GAP = 4, BOTTOM = 10;

class DriverCardDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Adds the parts from top to bottom, with 1 for each border line. With font heights of 20 for
    // the title, 15 for the pill and 17 for the details, the top row is max(20, 21) = 21 and the
    // card 4 + 1 + 10 + 21 + 4 + 17 + 10 + 1 + 4 = 72.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        const int h = OUTER_V + 1 + TOP + std::max(m_title_fm.height(), m_pill_fm.height() + 4 + 2) + GAP +
                      m_details_fm.height() + BOTTOM + 1 + OUTER_V;
        return {option.rect.width(), h};
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The cast is unchecked, so this delegate may serve only a view whose model is a
        // DriverCardsModel; a proxy model in between would break it.
        const auto* model = static_cast<const DriverCardsModel*>(index.model());
        const DriverCard& c = model->cards()[static_cast<std::size_t>(index.row())];
        // The view uses one painter for many cards, so pen, brush, font and render hint are put
        // back at the end.
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // The half pixel puts the centre of the 1 wide pen on a pixel centre, which keeps the
        // antialiased border sharp.
        const QRectF card = QRectF(option.rect).adjusted(OUTER_H + 0.5, OUTER_V + 0.5, -OUTER_H - 0.5, -OUTER_V - 0.5);
        p->setPen(QPen(QColor(QStringLiteral("#1e293b")), 1));
        p->setBrush(QColor(QStringLiteral("#0c111c")));
        p->drawRoundedRect(card, 8, 8);

        const int left = option.rect.left() + OUTER_H + 1 + PAD;
        // QRect::right() is left + width - 1. For a card at 0 with width 300 the content runs from
        // 15 to 284.
        const int right = option.rect.right() - OUTER_H - 1 - PAD;
        const int row_top = option.rect.top() + OUTER_V + 1 + TOP;
        const int row_h = std::max(m_title_fm.height(), m_pill_fm.height() + 6);

        // State pill at the right of the top row.
        const int pill_w = m_pill_fm.horizontalAdvance(c.state_text) + 2 * 8 + 2;
        const int pill_h = m_pill_fm.height() + 2 * 2 + 2;
        const QRectF pill(right - pill_w + 0.5, row_top + (row_h - pill_h) / 2 + 0.5, pill_w - 1, pill_h - 1);
        p->setPen(QPen(QColor(c.state_border), 1));
        p->setBrush(QColor(c.state_bg));
        p->drawRoundedRect(pill, 6, 6);
        p->setFont(m_pill_font);
        p->setPen(QColor(c.state_fg));
        p->drawText(pill, Qt::AlignCenter, c.state_text);

        // Title at the left, cut with "…" only when the pill leaves it too little room.
        p->setFont(m_title_font);
        p->setPen(QColor(QStringLiteral("#ffffff")));
        // With content from 15 to 284 and a pill 68 wide, the title gets 284 - 68 - 8 - 15 = 193.
        // A very wide pill would make this negative, hence the floor of 0.
        const int title_w = std::max(0, right - pill_w - 8 - left);
        p->drawText(QRect(left, row_top, title_w, row_h), Qt::AlignLeft | Qt::AlignVCenter,
                    m_title_fm.elidedText(c.title, Qt::ElideRight, title_w));

        p->setFont(m_details_font);
        p->setPen(QColor(QStringLiteral("#cbd5e1")));
        const int details_top = row_top + row_h + GAP;
        p->drawText(QRect(left, details_top, right - left, m_details_fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    m_details_fm.elidedText(c.details, Qt::ElideRight, right - left));
        p->restore();
    }

private:
    QFont m_title_font = ui_font(13, true);
    QFont m_pill_font = ui_font(10, true);
    QFont m_details_font = ui_font(11);
    // The metrics are initialised from the fonts, so the fonts must stay declared above them.
    QFontMetrics m_title_fm{m_title_font};
    QFontMetrics m_pill_fm{m_pill_font};
    QFontMetrics m_details_fm{m_details_font};
};

}  // namespace

int DriverCardsModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a card has no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(m_cards.size());
}

// The delegate reads the cards directly; this serves Qt's other requests, such as accessibility
// and the tooltip, which shows the details in full when the card cuts them.
QVariant DriverCardsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const DriverCard& c = m_cards[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return c.title + QStringLiteral("  ") + c.state_text;
    if (role == Qt::ToolTipRole) return c.details;
    return {};
}

void DriverCardsModel::set_cards(std::vector<DriverCard> cards) {
    // The cards must be replaced between the two reset calls, so that the view drops its old
    // indexes and asks for the new row count.
    beginResetModel();
    m_cards = std::move(cards);
    endResetModel();
}

DriversListView::DriversListView(QWidget* parent) : QListView(parent), m_model(new DriverCardsModel(this)) {
    setModel(m_model);
    // setItemDelegate does not take ownership, so the view is also passed as the parent that
    // deletes the delegate.
    setItemDelegate(new DriverCardDelegate(this));
    // Every card has the same height: the view lays out any number of them at once.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setMouseTracking(false);
    setStyleSheet(QStringLiteral("QListView{background:transparent;border:none;}"));
    viewport()->setAutoFillBackground(false);
}

}  // namespace calvora::tracker::ui
