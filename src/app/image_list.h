#pragma once

#include <QPixmap>

#include <vector>

// The window's image list: pictures taken by their 1-based index. Image 1 is the lamp off,
// image 2 the lamp on.
class ImageList
{
public:
    ImageList();

    int Count() const { return static_cast<int>(m_images.size()); }
    // A null picture for an index outside 1 to Count().
    QPixmap ListImage(int index) const;

private:
    std::vector<QPixmap> m_images;
};
