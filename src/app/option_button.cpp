#include "app/option_button.h"

OptionButton::OptionButton(QWidget *parent) : QRadioButton(parent) {}

void OptionButton::focusInEvent(QFocusEvent *event)
{
    QRadioButton::focusInEvent(event); // takes Tab away from the other buttons of the group
    if (!parentWidget())
        return;
    for (auto *option : parentWidget()->findChildren<OptionButton *>(Qt::FindDirectChildrenOnly))
        option->setFocusPolicy(Qt::StrongFocus);
}
