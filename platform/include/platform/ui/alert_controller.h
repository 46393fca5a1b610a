// Alerts and sheets presented over their presenter (the presenter hears nothing and stays in the
// window; they appear and go at once). Tapping an action dismisses the alert first, then runs the
// action's handler in the same turn.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/view_controller.h"

namespace platform::ui {

enum class AlertControllerStyle { ActionSheet = 0, Alert = 1 };
enum class AlertActionStyle { Default = 0, Cancel = 1, Destructive = 2 };

struct AlertAction {
  std::string title;
  AlertActionStyle style = AlertActionStyle::Default;
  std::function<void(const AlertAction&)> handler;
};

class AlertController : public ViewController {
 public:
  AlertController(std::string title, std::string message, AlertControllerStyle style = AlertControllerStyle::Alert);

  const std::string& message() const { return message_; }
  AlertControllerStyle preferredStyle() const { return style_; }
  // Actions keep the order they were added in (a cancel action included).
  void addAction(AlertAction action);
  const std::vector<AlertAction>& actions() const { return actions_; }
  // The button of the action titled `title`, once the view is loaded.
  std::shared_ptr<Button> buttonFor(const std::string& title);

  void loadView() override;
  // Runs the cancel action, when there is one. An alert without one stays and does not take the
  // gesture (false): nothing of it would answer, so what is under it may.
  bool performEscape() override;

 private:
  void runAction(size_t index);

  std::string message_;
  AlertControllerStyle style_;
  std::vector<AlertAction> actions_;
  std::vector<std::shared_ptr<Button>> buttons_;
};

// One thing handed to the share sheet: a text (or a link), or a picture.
struct ActivityItem {
  std::string text;
  std::shared_ptr<const Image> image;  // set for a picture
};

// The share sheet: a panel at the bottom over a dimmed screen showing what it was handed (texts,
// links, pictures), a button per target (the activity types not left out) and a cancel button. A
// target reports itself completed; cancel, a tap outside the panel or `cancel()` report "" not
// completed. `finish` stands in for the person's choice.
class ActivityViewController : public ViewController {
 public:
  using CompletionWithItems = std::function<void(const std::string& activityType, bool completed)>;
  struct ActivityType {
    const char* type;
    const char* title;
  };
  // The targets a sheet offers, in order, before `excludedActivityTypes` leaves some out.
  static const std::vector<ActivityType>& activityTypes();
  static constexpr const char* kCancelTitle = "取消";
  explicit ActivityViewController(std::vector<std::string> items);
  explicit ActivityViewController(std::vector<ActivityItem> items);
  // Every item in the order given.
  const std::vector<ActivityItem>& items() const { return all_; }
  // The texts and links, in order; the pictures, in order.
  const std::vector<std::string>& activityItems() const { return items_; }
  std::vector<std::shared_ptr<const Image>> activityImages() const;
  const std::vector<std::string>& excludedActivityTypes() const { return excluded_; }
  void setExcludedActivityTypes(std::vector<std::string> types) { excluded_ = std::move(types); }
  void setCompletionWithItemsHandler(CompletionWithItems h) { completion_ = std::move(h); }
  // Dismisses the sheet, then reports the choice.
  void finish(const std::string& activityType, bool completed);
  // As the cancel button does.
  void cancel() { finish("", false); }
  bool performEscape() override {
    cancel();
    return true;
  }
  // The panel, once the view is loaded (taps outside it cancel).
  std::shared_ptr<View> panel() const { return panel_.lock(); }

  void loadView() override;

 private:
  std::weak_ptr<View> panel_;
  std::vector<ActivityItem> all_;
  std::vector<std::string> items_;
  std::vector<std::string> excluded_;
  CompletionWithItems completion_;
};

// The old-style alert: a title, a message and one cancel button, in a window of its own above the
// application's. It lives until a button is tapped.
class AlertView : public View {
 public:
  static constexpr double kWindowLevel = 2000;
  using Handler = std::function<void(long buttonIndex)>;
  AlertView(std::string title, std::string message, std::string cancelTitle, Handler handler = nullptr);

  void show();
  void dismissWithClickedButtonIndex(long index);
  // As its one (cancel) button.
  bool performEscape() override;
  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  bool visible() const { return !window_.expired(); }
  std::shared_ptr<Button> cancelButton() const { return cancel_; }
  const char* kindName() const override { return "AlertView"; }

 private:
  std::string title_, message_, cancel_title_;
  Handler handler_;
  std::shared_ptr<Button> cancel_;
  std::weak_ptr<Window> window_;
  std::weak_ptr<Window> previous_key_;
};

// Builds an alert panel in `host` (centred, a title, a message, one button per title) and returns the
// buttons in order.
std::vector<std::shared_ptr<Button>> buildAlertPanel(View& host, const std::string& title, const std::string& message,
                                                     const std::vector<std::string>& buttonTitles);

}  // namespace platform::ui
