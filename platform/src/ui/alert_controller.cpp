/*
 * Builds three kinds of modal panel over a dimmed screen: an alert with a list of actions, a share
 * sheet, and an alert view in a window of its own. Both alerts get their panel from
 * buildAlertPanel and wire the returned buttons by index, while the sheet lays out its own. Button
 * callbacks hold weak references to their owner. The shown closing methods take a strong
 * reference, dismiss, and only then call the handler, so the handler runs after the dismissal has
 * been asked for.
 */
#include "platform/ui/alert_controller.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/screen.h"
#include "platform/ui/window.h"

namespace platform::ui {
namespace {

constexpr double kPanelWidth = 270;
constexpr double kButtonHeight = 44;

class PanelLabel : public Label {
 public:
  using Label::Label;
};

}  // namespace

// Returns the buttons in the order of buttonTitles, without targets; the caller connects them by
// index. The panel is centred in the host's bounds, so the host needs its final size before the
// call.
std::vector<std::shared_ptr<Button>> buildAlertPanel(View& host, const std::string& title, const std::string& message,
                                                     const std::vector<std::string>& buttonTitles) {
  const Rect b = host.bounds();
  // The 20 is the gap of 10 above the text and 10 below it. A title, a message and two buttons
  // give 24 + 44 + 20 + 44 = 132.
  const double text_h = (title.empty() ? 0 : 24) + (message.empty() ? 0 : 44) + 20;
  const double buttons_h = buttonTitles.size() <= 2 ? kButtonHeight : kButtonHeight * double(buttonTitles.size());
  const double h = text_h + (buttonTitles.empty() ? 0 : buttons_h);
  auto panel = make<View>(Rect((b.width() - kPanelWidth) / 2, (b.height() - h) / 2, kPanelWidth, h));
  panel->setBackgroundColor(Color::rgb(248, 248, 248));
  panel->layer()->setCornerRadius(13);
  panel->setClipsToBounds(true);
  double y = 10;
  if (!title.empty()) {
    auto l = make<PanelLabel>(Rect(12, y, kPanelWidth - 24, 24));
    l->setText(title);
    l->setBold(true);
    l->setAlignment(TextAlignment::Center);
    panel->addSubview(l);
    y += 24;
  }
  if (!message.empty()) {
    auto l = make<PanelLabel>(Rect(12, y, kPanelWidth - 24, 44));
    l->setText(message);
    l->setFontSize(13);
    l->setNumberOfLines(2);
    l->setAlignment(TextAlignment::Center);
    panel->addSubview(l);
    y += 44;
  }
  y += 10;
  std::vector<std::shared_ptr<Button>> out;
  const bool side_by_side = buttonTitles.size() == 2;
  for (size_t i = 0; i < buttonTitles.size(); ++i) {
    // Two buttons share one row, each 135 wide, at x = 0 and x = 135. Any other number is stacked
    // in full-width rows.
    Rect f = side_by_side ? Rect(i * kPanelWidth / 2, y, kPanelWidth / 2, kButtonHeight)
                          : Rect(0, y + double(i) * kButtonHeight, kPanelWidth, kButtonHeight);
    auto btn = make<Button>(f);
    btn->setTitle(buttonTitles[i]);
    btn->setTitleColor(Color::rgb(0, 122, 255));
    btn->layer()->setBorder(0.5, Color::rgb(200, 200, 200));
    panel->addSubview(btn);
    out.push_back(btn);
  }
  host.addSubview(panel);
  return out;
}

AlertController::AlertController(std::string title, std::string message, AlertControllerStyle style)
    : message_(std::move(message)), style_(style) {
  setTitle(std::move(title));
  setModalPresentationStyle(ModalPresentationStyle::OverCurrentContext);
}

void AlertController::addAction(AlertAction action) {
  PLATFORM_UI_ASSERT_MAIN();
  // loadView makes the buttons once from the actions present at that time, so a later action would
  // have no button.
  if (isViewLoaded()) {
    log_plain("AlertController: action \"%s\" added after the alert was shown; ignored", action.title.c_str());
    return;
  }
  actions_.push_back(std::move(action));
}

// Null before the view is loaded, as buttons_ is still empty, and for an unknown title. When
// titles repeat, the first one wins.
std::shared_ptr<Button> AlertController::buttonFor(const std::string& title) {
  for (size_t i = 0; i < buttons_.size() && i < actions_.size(); ++i) {
    if (actions_[i].title == title) return buttons_[i];
  }
  return nullptr;
}

void AlertController::loadView() {
  auto dim = make<View>(Screen::bounds());
  dim->setBackgroundColor({0, 0, 0, 0.4});
  setView(dim);
  std::vector<std::string> titles;
  for (const auto& a : actions_) titles.push_back(a.title);
  buttons_ = buildAlertPanel(*dim, title(), message_, titles);
  // buttons_ holds the buttons strongly, so a strong reference in their callbacks would be a cycle
  // that keeps the controller alive.
  std::weak_ptr<AlertController> weak = weakSelf<AlertController>();
  for (size_t i = 0; i < buttons_.size(); ++i) {
    buttons_[i]->addTarget(
        [weak, i](Control&) {
          if (auto self = weak.lock()) self->runAction(i);
        },
        kControlEventTouchUpInside);
  }
}

// Acts as a tap on the first action of the Cancel style, handler included. Without such an action
// it returns false and the alert stays.
bool AlertController::performEscape() {
  for (size_t i = 0; i < actions_.size(); ++i) {
    if (actions_[i].style == AlertActionStyle::Cancel) {
      runAction(i);
      return true;
    }
  }
  return false;
}

void AlertController::runAction(size_t index) {
  // The dismissal may drop the last other reference to the controller; this one keeps it alive
  // until the handler has returned.
  auto keep = self<AlertController>();
  // A copy, so the handler does not depend on actions_ staying as it is. An index out of range
  // throws.
  const AlertAction action = actions_.at(index);
  dismissViewController(false);
  if (action.handler) action.handler(action);
}

ActivityViewController::ActivityViewController(std::vector<std::string> items) : items_(std::move(items)) {
  for (const auto& t : items_) all_.push_back({t, nullptr});
  setModalPresentationStyle(ModalPresentationStyle::OverCurrentContext);
}

ActivityViewController::ActivityViewController(std::vector<ActivityItem> items) : all_(std::move(items)) {
  for (const auto& item : all_) {
    // An item with a picture counts as a picture only: its text is not put in items_, nor shown by
    // loadView.
    if (!item.image) items_.push_back(item.text);
  }
  setModalPresentationStyle(ModalPresentationStyle::OverCurrentContext);
}

std::vector<std::shared_ptr<const Image>> ActivityViewController::activityImages() const {
  std::vector<std::shared_ptr<const Image>> out;
  for (const auto& item : all_) {
    if (item.image) out.push_back(item.image);
  }
  return out;
}

const std::vector<ActivityViewController::ActivityType>& ActivityViewController::activityTypes() {
  static const std::vector<ActivityType> types = {
      {"PostToWeibo", "新浪微博"}, {"Message", "信息"},       {"Mail", "邮件"},
      {"CopyToPasteboard", "拷贝"}, {"Print", "打印"},        {"AssignToContact", "指定给联系人"},
      {"SaveToCameraRoll", "存储图像"},
  };
  return types;
}

namespace {

constexpr double kSheetMargin = 8;
constexpr double kSheetPadding = 12;
constexpr double kTextRowHeight = 36;
constexpr double kPictureSide = 64;
constexpr double kTargetHeight = 44;
// A double, so that the division for the number of rows keeps its fraction; the column and row
// sums cast it back to an integer.
constexpr double kTargetsPerRow = 4;

bool isLink(const std::string& text) { return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0; }

}  // namespace

void ActivityViewController::loadView() {
  const Rect screen = Screen::bounds();
  auto dim = make<View>(screen);
  dim->setBackgroundColor({0, 0, 0, 0.4});
  setView(dim);
  std::weak_ptr<ActivityViewController> weak = weakSelf<ActivityViewController>();

  std::vector<ActivityType> targets;
  for (const auto& t : activityTypes()) {
    // Excluded types are dropped before the layout, so the remaining targets fill the grid in
    // order without gaps.
    if (std::find(excluded_.begin(), excluded_.end(), t.type) == excluded_.end()) targets.push_back(t);
  }
  // On a screen 320 wide the panel is 304, its inner width 280, and each of the four columns 70.
  const double width = screen.width() - 2 * kSheetMargin;
  const double inner = width - 2 * kSheetPadding;
  // What it was handed: the pictures side by side in one row, each text or link on a row of its own.
  size_t texts = 0;
  bool pictures = false;
  for (const auto& item : all_) {
    if (item.image) pictures = true;
    else ++texts;
  }
  const double itemsHeight = (pictures ? kPictureSide + 8 : 0) + kTextRowHeight * static_cast<double>(texts);
  // Rounds up to whole rows: seven targets give 1.75 and so two rows, and no targets give none.
  const double rows = std::ceil(static_cast<double>(targets.size()) / kTargetsPerRow);
  // Must agree with the steps of y below, because the panel clips what goes past its edge. Two
  // texts, no pictures and seven targets give 12 + 72 + 8 + 88 + 12 = 192.
  const double panelHeight = kSheetPadding + itemsHeight + 8 + rows * kTargetHeight + kSheetPadding;
  const double cancelTop = screen.height() - kSheetMargin - kTargetHeight;
  // Placed from the bottom up: on a screen 568 high the cancel button starts at 516, and a panel
  // 192 high starts at 516 - 8 - 192 = 316.
  auto panel = make<View>(Rect(kSheetMargin, cancelTop - kSheetMargin - panelHeight, width, panelHeight));
  panel->setBackgroundColor(Color::rgb(248, 248, 248));
  panel->layer()->setCornerRadius(13);
  panel->setClipsToBounds(true);
  dim->addSubview(panel);
  panel_ = panel;

  double y = kSheetPadding;
  if (pictures) {
    double x = kSheetPadding;
    for (const auto& item : all_) {
      // A picture that does not fit whole is left out. With an inner width of 280 the fourth
      // starts at 228 and ends at 292, just on the limit; a fifth is skipped.
      if (!item.image || x + kPictureSide > kSheetPadding + inner) continue;
      auto picture = make<ImageView>(Rect(x, y, kPictureSide, kPictureSide));
      picture->setImage(item.image);
      picture->setContentMode(ContentMode::AspectFit);
      picture->layer()->setBorder(0.5, Color::rgb(200, 200, 200));
      panel->addSubview(picture);
      x += kPictureSide + 8;
    }
    y += kPictureSide + 8;
  }
  for (const auto& item : all_) {
    if (item.image) continue;
    auto l = make<Label>(Rect(kSheetPadding, y, inner, kTextRowHeight));
    l->setText(item.text);
    l->setFontSize(13);
    l->setNumberOfLines(2);
    if (isLink(item.text)) {
      l->setTextColor(Color::rgb(0, 122, 255));
      l->setUnderline(true);
    }
    panel->addSubview(l);
    y += kTextRowHeight;
  }
  y += 8;
  const double targetWidth = inner / kTargetsPerRow;
  for (size_t i = 0; i < targets.size(); ++i) {
    // Fills row by row: index 5 goes to column 1 of row 1, counting from 0.
    const double col = static_cast<double>(i % static_cast<size_t>(kTargetsPerRow));
    const double row = static_cast<double>(i / static_cast<size_t>(kTargetsPerRow));
    auto b = make<Button>(Rect(kSheetPadding + col * targetWidth, y + row * kTargetHeight, targetWidth, kTargetHeight));
    b->setTitle(targets[i].title);
    b->setTitleColor(Color::rgb(0, 122, 255));
    // The callback needs its own copy, as `targets` is gone by the time of a tap.
    const std::string type = targets[i].type;
    b->addTarget(
        [weak, type](Control&) {
          if (auto self = weak.lock()) self->finish(type, true);
        },
        kControlEventTouchUpInside);
    panel->addSubview(b);
  }

  auto cancelButton = make<Button>(Rect(kSheetMargin, cancelTop, width, kTargetHeight));
  cancelButton->setBackgroundColor(Color::white());
  cancelButton->layer()->setCornerRadius(13);
  cancelButton->setTitle(kCancelTitle);
  cancelButton->setTitleColor(Color::rgb(0, 122, 255));
  cancelButton->addTarget(
      [weak](Control&) {
        if (auto self = weak.lock()) self->cancel();
      },
      kControlEventTouchUpInside);
  dim->addSubview(cancelButton);

  // A tap on the dimmed screen, outside the panel and the cancel button, leaves the sheet.
  std::weak_ptr<View> weakPanel = panel;
  std::weak_ptr<View> weakDim = dim;
  // The recognizer is attached to `dim`, so all three references are weak; a strong one to `dim`
  // would let the view keep itself alive.
  dim->addGestureRecognizer(make<TapGestureRecognizer>([weak, weakPanel, weakDim](GestureRecognizer& r) {
    auto self = weak.lock();
    auto p = weakPanel.lock();
    auto d = weakDim.lock();
    if (!self || !p || !d) return;
    // The panel is a direct subview of `dim`, so its frame and the tap's location are in the same
    // coordinates.
    if (p->frame().contains(r.locationInView(d.get()))) return;
    self->cancel();
  }));
}

void ActivityViewController::finish(const std::string& activityType, bool completed) {
  PLATFORM_UI_ASSERT_MAIN();
  auto keep = self<ActivityViewController>();
  dismissViewController(false);
  // The callback is taken out before it is called, so a second finish, even one from inside the
  // callback, does not call it again.
  if (auto c = std::exchange(completion_, nullptr)) c(activityType, completed);
}

AlertView::AlertView(std::string title, std::string message, std::string cancelTitle, Handler handler)
    : View(Screen::bounds()),
      title_(std::move(title)),
      message_(std::move(message)),
      cancel_title_(std::move(cancelTitle)),
      handler_(std::move(handler)) {
  setBackgroundColor({0, 0, 0, 0.4});
}

void AlertView::show() {
  PLATFORM_UI_ASSERT_MAIN();
  auto app = Application::shared();
  // Does nothing without an application or while the alert is already up.
  if (!app || visible()) return;
  // The panel is built at the first show only; a later show uses the same button again.
  if (!cancel_) {
    auto buttons = buildAlertPanel(*this, title_, message_, {cancel_title_});
    cancel_ = buttons.front();
    std::weak_ptr<AlertView> weak = weakSelf<AlertView>();
    cancel_->addTarget(
        [weak](Control&) {
          if (auto self = weak.lock()) self->dismissWithClickedButtonIndex(0);
        },
        kControlEventTouchUpInside);
  }
  auto w = make<Window>(Screen::bounds());
  w->setLevel(kWindowLevel);
  // The view took its size when it was constructed; this fits it to the window made now.
  setFrame(w->bounds());
  w->addSubview(self<AlertView>());
  // Read before addWindow, so it is the key window from before the alert.
  previous_key_ = app->keyWindow();
  window_ = w;
  app->addWindow(w);
}

void AlertView::dismissWithClickedButtonIndex(long index) {
  PLATFORM_UI_ASSERT_MAIN();
  // The window's hold on this view ends with removeFromSuperview, so `keep` must last until the
  // handler returns.
  auto keep = self<AlertView>();
  if (auto w = window_.lock()) {
    removeFromSuperview();
    if (auto app = Application::shared()) app->removeWindow(w.get());
  }
  window_.reset();
  // Runs even when no window was up, but only once, because the handler is taken out first.
  if (auto h = std::exchange(handler_, nullptr)) h(index);
}

bool AlertView::performEscape() {
  // A hidden alert must not use up its handler, so the escape is passed on as not handled.
  if (!visible()) return false;
  dismissWithClickedButtonIndex(0);
  return true;
}

}  // namespace platform::ui
