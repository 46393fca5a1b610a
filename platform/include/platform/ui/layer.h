// What a view draws with: geometry, a picture and its decoration. A layer is not an `Object`; it may
// die on any thread. Geometry (frame, bounds, hidden, contents scale) lives under the layer's own
// mutex, so the render thread may read it and set frame, bounds and hidden. That mutex is a leaf:
// nothing is called while it is held. Everything else is main-thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ui/geometry.h"

namespace platform::ui {

class Image;

// One count of every change that a picture of the views would show (geometry, decoration, contents,
// texts, the view tree, the windows): a window compares it to tell that nothing needs drawing again.
// The setters of layers and views and the view kinds with content of their own bump it. Any thread.
uint64_t displayChangeCount();
void noteDisplayChange();

struct LayerGeometry {
  Rect frame;
  Rect bounds;
  bool hidden = false;
  double contentsScale = 1;
};

struct Shadow {
  Color color = Color::black();
  double opacity = 0;  // 0: no shadow
  Size offset{0, -3};
  double radius = 3;
};

enum class ContentMode { ScaleToFill, AspectFit, AspectFill, Center, TopLeft };

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  Layer() = default;
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Any thread.
  LayerGeometry geometry() const;
  Rect frame() const;
  Rect bounds() const;
  bool hidden() const;
  double contentsScale() const;
  void setFrame(Rect frame);    // keeps the bounds origin, takes the size
  void setBounds(Rect bounds);  // keeps the frame's centre, takes the size
  void setHidden(bool hidden);
  void setContentsScale(double scale);

  // Main thread.
  void addSublayer(std::shared_ptr<Layer> layer);
  void insertSublayer(std::shared_ptr<Layer> layer, size_t index);
  void removeFromSuperlayer();
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  std::shared_ptr<Layer> superlayer() const { return superlayer_.lock(); }

  bool opaque() const { return opaque_; }
  void setOpaque(bool v);
  double opacity() const { return opacity_; }
  void setOpacity(double v);
  Color backgroundColor() const { return background_; }
  void setBackgroundColor(Color c);
  bool masksToBounds() const { return masks_; }
  void setMasksToBounds(bool v);
  double cornerRadius() const { return corner_radius_; }
  void setCornerRadius(double r);
  double borderWidth() const { return border_width_; }
  Color borderColor() const { return border_color_; }
  void setBorder(double width, Color color);
  const Shadow& shadow() const { return shadow_; }
  void setShadow(const Shadow& s);
  ContentMode contentMode() const { return content_mode_; }
  void setContentMode(ContentMode m);

  void setContents(std::shared_ptr<const Image> image);
  // What the renderer draws as the layer's picture (the GL layer: its last presented frame).
  virtual std::shared_ptr<const Image> contentsImage() const;
  // Text for a box drawn in place of contents that are not available (the GL layer without read-back).
  virtual const char* placeholderText() const { return nullptr; }
  // Layers drawn by GL on a thread of their own: whether each present is read back into the
  // contents (a window showing them turns it on), and how many frames were presented so far.
  virtual void setReadBack(bool /*on*/) {}
  virtual uint64_t presentedFrames() const { return 0; }
  // True for such layers: their contents change outside `displayChangeCount` (see `presentedFrames`).
  virtual bool live() const { return false; }

 private:
  mutable std::mutex geometry_mutex_;
  LayerGeometry geometry_;

  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::weak_ptr<Layer> superlayer_;
  bool opaque_ = false;
  double opacity_ = 1;
  Color background_;
  bool masks_ = false;
  double corner_radius_ = 0;
  double border_width_ = 0;
  Color border_color_ = Color::black();
  Shadow shadow_;
  ContentMode content_mode_ = ContentMode::ScaleToFill;
  std::shared_ptr<const Image> contents_;
};

}  // namespace platform::ui
