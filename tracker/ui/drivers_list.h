// The online drivers list: a list view whose delegate paints each driver card (frame, title,
// state pill, details), so a list of any length costs the widgets of one view and only the
// rows on screen are drawn.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QString>
#include <vector>

namespace calvora::tracker::ui {

// One card of the online drivers list, with its texts and colours already decided.
struct DriverCard {
    QString title;
    QString state_text, state_bg, state_fg, state_border;
    QString details;
};

class DriverCardsModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void set_cards(std::vector<DriverCard> cards);
    const std::vector<DriverCard>& cards() const { return m_cards; }

private:
    std::vector<DriverCard> m_cards;
};

class DriversListView : public QListView {
public:
    explicit DriversListView(QWidget* parent = nullptr);
    DriverCardsModel* cards_model() const { return m_model; }

private:
    DriverCardsModel* m_model;
};

}  // namespace calvora::tracker::ui
