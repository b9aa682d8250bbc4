/*
 * Loads both lamp pictures once, at construction, then hands out implicitly shared copies.
 */
#include "app/image_list.h"

using namespace Qt::StringLiterals;

ImageList::ImageList() : m_images{QPixmap(u":/lamp_off.xpm"_s), QPixmap(u":/lamp_on.xpm"_s)} {}

QPixmap ImageList::ListImage(int index) const
{
    if (index < 1 || index > Count())
        return {};
    // Index 2 reads element 1.
    return m_images[static_cast<std::size_t>(index - 1)];
}
