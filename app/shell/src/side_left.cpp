/*
 * Builds the side panel, with the user's picture and name above three menu entries, and fills in
 * the picture asynchronously. SideLeftViewController creates the panel once and keeps it. A
 * picture request puts up a placeholder, loads the image and may resize it in the loader's
 * callback, then returns to the main thread to show it. A generation number ties each answer to
 * its request, so only the latest one can change the button.
 */
#include "app/shell/side_left.h"

#include "app/utils/image_ops.h"
#include "app/utils/view_groups.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/image.h"
#include "platform/ui/screen.h"

using platform::ui::Button;
using platform::ui::Color;
using platform::ui::Label;
using platform::ui::Rect;
using platform::ui::View;
using platform::ui::make;

namespace {

// The slot does not own the loader: whoever sets one must keep it alive while it is in use.
// Setting nullptr brings back the shared loader.
platform::ui::ImageLoader*& loaderSlot() {
  static platform::ui::ImageLoader* loader = nullptr;
  return loader;
}

platform::ui::ImageLoader& loader() {
  auto* l = loaderSlot();
  return l ? *l : platform::ui::ImageLoader::shared();
}

constexpr int kHighPriority = 1;

// The comparison is case-sensitive, so an address whose scheme is in upper case is refused.
bool isWebAddress(const std::string& a) { return a.starts_with("http://") || a.starts_with("https://"); }

}  // namespace

void SideLeftView::setImageLoader(platform::ui::ImageLoader* l) { loaderSlot() = l; }

SideLeftView::SideLeftView(Rect frame) : View(frame) {}

void SideLeftView::objectDidMake() {
  View::objectDidMake();
  initWithViews();
}

void SideLeftView::initWithViews() {
  const double f = Adaption::scaleCompareIphone6_Plus();
  const double scale = platform::ui::Screen::scale();
  const double w = bounds().width();
  // Each part is looked up through its weak pointer first, so a repeated call adds only what is
  // missing and makes no duplicates.
  if (!topView_.lock()) {
    auto top = make<View>(Rect(0, 0, w, 200 * f));
    top->setBackgroundColor(Color::rgb(15, 114, 198));
    addSubview(top);
    topView_ = top;
  }
  if (!avatarButton_.lock()) {
    auto a = make<Button>(Rect(30 * f, 50 * f, 80 * f, 80 * f));
    a->imageView()->setContentMode(platform::ui::ContentMode::AspectFill);
    a->setBackgroundColor(Color::white());
    a->layer()->setMasksToBounds(true);
    // Half of the 80 * f side, which turns the square into a circle; the masking above clips the
    // picture to it.
    a->layer()->setCornerRadius(40 * f);
    addSubview(a);
    avatarButton_ = a;
  }
  if (!avatarName_.lock()) {
    // With f = 1 the label runs from y 145 to 185, leaving 15 points to the lower edge of the blue
    // band at 200.
    auto n = make<Label>(Rect(30 * f, 200 * f - 15 * f - 40 * f, 120 * f, 40 * f));
    n->setBackgroundColor(Color::clear());
    n->setTextColor(Color::white());
    n->setFontSize(20);
    n->setAlignment(platform::ui::TextAlignment::Left);
    n->setText("name");
    addSubview(n);
    avatarName_ = n;
  }
  // Returns the lower edge of the entry whether it was just made or already there, so the next one
  // can be placed from it. With f = 1 the entries start at 225, 293 and 361: each is 56 high with
  // 12 between.
  auto entry = [&](std::weak_ptr<Button>& slot, double top, const char* title, const char* image) {
    if (auto existing = slot.lock()) return existing->frame().origin.y + existing->frame().height();
    auto b = make<Button>(Rect(0, top, w, 56 * f));
    b->setImage(platform::ui::Image::named(image, scale));
    b->setTitle(title);
    b->setTitleColor(Color::black());
    b->titleLabel()->setFontSize(16);
    b->setContentHorizontalAlignment(platform::ui::ContentHorizontalAlignment::Left);
    b->setImageEdgeInsets({0, 32, 0, 0});
    b->setTitleEdgeInsets({0, 52, 0, 0});
    b->setBackgroundImage(Common::imageWithColor(Color::rgb(243, 243, 243)), platform::ui::kControlStateHighlighted);
    addSubview(b);
    slot = b;
    return top + 56 * f;
  };
  double y = entry(collectionsBtn_, 200 * f + 25 * f, "观看记录", "ic_history");
  y = entry(recordsBtn_, y + 12 * f, "我的收藏", "ic_favorite");
  entry(aboutBtn_, y + 12 * f, "关于我们", "ic_info");
}

void SideLeftView::showUserAvatar(const std::optional<std::string>& address) {
  auto button = avatarButton_.lock();
  if (!button) return;
  // The placeholder goes up before the address is checked, so an absent, empty or refused address
  // still removes the previous picture.
  button->setImage(platform::ui::Image::named("ic_anonymous", platform::ui::Screen::scale()));
  // Every call supersedes the earlier ones: whatever an older download brings is dropped, so after
  // a logout and a new sign-in the previous user's picture never shows.
  const uint64_t generation = ++avatarGeneration_;
  avatarAddress_.clear();
  if (!address || address->empty()) return;
  if (!isWebAddress(*address)) {
    platform::log_plain("SideLeftView: an avatar address that is not http(s) is not loaded");
    return;
  }
  // Cleared again once a picture for this request has arrived on the main thread; an answer
  // without a picture leaves it set.
  avatarAddress_ = *address;
  // The frame is read here, on main; the completion may run on the loader's thread.
  const platform::ui::Size frame = button->frame().size;
  // A strong pointer keeps the panel alive until its answer has been handled, even if the panel
  // has left the screen by then.
  auto panel = self<SideLeftView>();
  loader().load(*address, kHighPriority,
                [panel, generation, frame](std::shared_ptr<const platform::ui::Image> image, const std::string&) {
                  apputils::ImageRef shown = image;
                  if (image) {
                    const platform::ui::Size size = image->size();
                    // The button is square, so its height serves as the limit for both sides. With
                    // an 80 by 80 button, a 60 by 60 image is resized, while one of 60 by 100 or
                    // exactly 80 by 80 is passed on unchanged.
                    if (size.width < frame.height && size.height < frame.height) shown = Util::reSizeImage(image, frame);
                  }
                  platform::main_post(
                      [panel, generation, shown] {
                        // Counted on the main thread for every answer, including failed and
                        // outdated ones; avatarsSet_ below counts only pictures that were put on
                        // the button.
                        ++panel->avatarAnswers_;
                        // A failed download leaves the placeholder; an older address's answer is dropped.
                        if (!shown || panel->avatarGeneration_ != generation) return;
                        if (auto b = panel->avatarButton_.lock()) {
                          b->setImage(shown);
                          ++panel->avatarsSet_;
                        }
                        panel->avatarAddress_.clear();
                      },
                      "showUserAvatar");
                });
}

void SideLeftView::showUserName(const std::optional<std::string>& name) {
  // An absent name empties the label, so neither the initial "name" nor an earlier user's name
  // stays.
  if (auto n = avatarName_.lock()) n->setText(name.value_or(""));
}

void SideLeftViewController::viewWillAppear(bool) { ensureSideLeftView(); }

std::shared_ptr<SideLeftView> SideLeftViewController::ensureSideLeftView() {
  // The controller holds the panel strongly, so each call returns the same one, also when it is
  // asked for before the screen first appears.
  if (sideLeftView_) return sideLeftView_;
  auto v = view();
  auto panel = make<SideLeftView>(Rect(0, 0, v->bounds().width(), v->bounds().height()));
  panel->setBackgroundColor(Color::white());
  // The frame is computed only once, so the panel relies on this mask to follow later changes of
  // the parent's size.
  panel->setAutoresizingMask(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
  v->addSubview(panel);
  sideLeftView_ = panel;
  return panel;
}
