#pragma once

#include <QRadioButton>

// An option button that Tab visits like any other control. Qt lets Tab reach only one button
// of an exclusive group (the one that last had the focus); the window's users expect each
// enabled option in its place in the tab order, and the arrow keys still move between them.
class OptionButton : public QRadioButton
{
    Q_OBJECT

public:
    explicit OptionButton(QWidget *parent = nullptr);

protected:
    void focusInEvent(QFocusEvent *event) override;
};
