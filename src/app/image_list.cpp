#include "app/image_list.h"

ImageList::ImageList()
    : m_images{QPixmap(QStringLiteral(":/lamp_off.xpm")), QPixmap(QStringLiteral(":/lamp_on.xpm"))}
{}

QPixmap ImageList::ListImage(int index) const
{
    if (index < 1 || index > Count())
        return {};
    return m_images[static_cast<std::size_t>(index - 1)];
}
