#pragma once
// A plain image, drawn unscaled from the control's bottom-left corner.

#include <QPixmap>
#include <QWidget>

class OVImageView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString image READ imageName WRITE setImageName)

 public:
  explicit OVImageView(QWidget* parent = nullptr);

  QPixmap image() const { return m_image; }
  void setImage(const QPixmap& image);
  QString imageName() const { return m_imageName; }
  // The image of that name (OVView::imageNamed).
  void setImageName(const QString& name);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap m_image;
  QString m_imageName;
};
