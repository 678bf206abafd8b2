// The Cocoa half of the macOS window shell: windows, web views, the app's URL scheme, the
// message handler and the main queue. What is not glue (the event batching, the message
// decoding, the scheme's file lookup) is shared with the GTK shell. Built with ARC.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include "shell/cocoa/cocoa_shell.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/event_batcher.hpp"
#include "shell/page_assets.hpp"
#include "shell/tracer_queue.hpp"
#include "bridge/page_files.hpp"
#include "util/logging.hpp"

#if !__has_feature(objc_arc)
#error "the Cocoa shell is built with ARC (-fobjc-arc)"
#endif

using loftwise::shell::cocoa::CocoaShell;

namespace {

NSString* to_ns_string(std::string_view text) {
  NSString* converted = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
  return converted != nil ? converted : @"";
}

std::string to_std_string(NSString* text) {
  const char* bytes = text != nil ? text.UTF8String : nullptr;
  return bytes != nullptr ? std::string(bytes) : std::string();
}

// Runs work on the main queue, after what was handed over before it.
void on_main_queue(std::function<void()> work) {
  dispatch_async(dispatch_get_main_queue(), ^{
    work();
  });
}

}  // namespace

// ---- Objective-C parts: each holds the shell's Impl, which outlives them -----------------------

@interface LoftwiseSchemeHandler : NSObject <WKURLSchemeHandler>
@property(nonatomic, assign) CocoaShell::Impl* impl;
@end

@interface LoftwiseMessageHandler : NSObject <WKScriptMessageHandlerWithReply>
@property(nonatomic, assign) CocoaShell::Impl* impl;
@property(nonatomic, copy) NSString* label;
@end

@interface LoftwiseWindowDelegate : NSObject <NSWindowDelegate, WKNavigationDelegate, WKUIDelegate>
@property(nonatomic, assign) CocoaShell::Impl* impl;
@property(nonatomic, copy) NSString* label;
@property(nonatomic, assign) BOOL confined;  // the page may not leave the app's origin
@end

@interface LoftwiseApplicationDelegate : NSObject <NSApplicationDelegate>
@property(nonatomic, assign) CocoaShell::Impl* impl;
@end

// No native context menu (reload and the like) in the page.
@interface LoftwiseWebView : WKWebView
@end

@implementation LoftwiseWebView
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event {
  [menu removeAllItems];
  [super willOpenMenu:menu withEvent:event];
}
@end

namespace loftwise::shell::cocoa {

// One window: owned by the main thread; `view` and `window` are cleared before the window
// closes, so that nothing queued for it reaches a closed view.
struct Window {
  std::string label;
  NSWindow* window = nil;
  LoftwiseWebView* view = nil;
  LoftwiseWindowDelegate* delegate = nil;
  bool bridge = false;
  bool intercept_close = false;  // the page asked to be told of close requests
  bool closing = false;          // close_window was asked; the window counts as gone
};

struct CocoaShell::Impl {
  CocoaShell* shell = nullptr;
  ShellOptions options;
  CommandHandler handler;
  LoftwiseSchemeHandler* scheme_handler = nil;
  LoftwiseApplicationDelegate* application_delegate = nil;

  mutable std::mutex mutex;  // guards windows' membership and flags
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::unique_ptr<EventBatcher> events;
  // The tracer window's scripts, one navigation at a time (main thread only).
  TracerQueue tracer_queue;

  std::function<Result<>()> setup;
  std::optional<Error> setup_error;
  // Set by the first exit(): the code run() returns; later calls change nothing.
  std::atomic<bool> ending{false};
  std::atomic<int> exit_code{0};

  Window* find(std::string_view label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
  }

  // ---- page files -------------------------------------------------------------------------

  void serve(id<WKURLSchemeTask> task) {
    NSURL* url = task.request.URL;
    std::string address = to_std_string(url.absoluteString);
    auto file = page_file_response(address, options.assets);
    if (!file) {
      logging::root().debug("no page file for {}", address);
      [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain code:NSURLErrorFileDoesNotExist userInfo:nil]];
      return;
    }
    NSMutableDictionary<NSString*, NSString*>* headers = [NSMutableDictionary dictionary];
    for (const auto& [name, value] : file->headers) headers[to_ns_string(name)] = to_ns_string(value);
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                              statusCode:200
                                                             HTTPVersion:@"HTTP/1.1"
                                                            headerFields:headers];
    [task didReceiveResponse:response];
    // The bytes are the executable's own and live as long as the process.
    [task didReceiveData:[NSData dataWithBytesNoCopy:const_cast<char*>(file->body.data())
                                              length:file->body.size()
                                        freeWhenDone:NO]];
    [task didFinish];
  }

  // ---- windows ----------------------------------------------------------------------------

  // Main thread: forgets the window, then closes it.
  void destroy(std::string_view label) {
    NSWindow* window = nil;
    LoftwiseWebView* view = nil;
    {
      std::lock_guard lock(mutex);
      auto found = windows.find(label);
      if (found == windows.end()) return;
      window = found->second->window;
      view = found->second->view;
      found->second->view = nil;
      found->second->window = nil;
      windows.erase(found);
    }
    logging::root().debug("window {} closed", label);
    view.navigationDelegate = nil;
    view.UIDelegate = nil;
    window.delegate = nil;
    [window close];
  }

  // The user asked to close a window (its close button, or Quit for the main window).
  // Returns whether the page was told instead.
  bool offer_close_to_page(const std::string& label) {
    std::lock_guard lock(mutex);
    Window* window = find(label);
    if (window == nullptr || !window->intercept_close || window->view == nil) return false;
    logging::root().debug("close request of window {} offered to its page", label);
    schedule_flush(events->add(std::span(&label, 1), close_requested_event, "null"));
    return true;
  }

  // The user closed a window whose page did not intercept it (or the page let it close).
  // Nothing is left to do without the main window, so that ends the process.
  void user_closed(const std::string& label) {
    destroy(label);
    if (label == main_window) {
      logging::root().info("the main window was closed");
      shell->exit(0);
    }
  }

  void page_started(const std::string& label) {
    if (label == tracer_window) tracer_queue.load_started();
    // A new page must ask again to be told of close requests.
    std::lock_guard lock(mutex);
    if (Window* window = find(label)) window->intercept_close = false;
  }

  // ---- the tracer's navigations, in order ------------------------------------------------

  LoftwiseWebView* live_view(std::string_view label) {
    std::lock_guard lock(mutex);
    Window* found = find(label);
    return found != nullptr && !found->closing ? found->view : nil;
  }

  void run_tracer_script(const std::string& script) {
    LoftwiseWebView* view = live_view(tracer_window);
    if (view == nil) return;
    [view evaluateJavaScript:to_ns_string(script) completionHandler:nil];
    Impl* self = this;
    std::uint64_t ticket = tracer_queue.ticket();
    auto limit = static_cast<int64_t>(std::chrono::nanoseconds(TracerQueue::time_limit).count());
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, limit), dispatch_get_main_queue(), ^{
      if (auto next = self->tracer_queue.time_limit_passed(ticket)) {
        logging::root().debug("the tracer's page took too long; the next tracking page goes ahead");
        self->run_tracer_script(*next);
      }
    });
  }

  // The tracer's page finished loading, or failed to (a tracking page that cannot be loaded
  // is not noticed otherwise): the next tracking page goes ahead.
  void tracer_load_ended() {
    if (auto next = tracer_queue.load_finished()) run_tracer_script(*next);
  }

  void page_ended(const std::string& label) {
    logging::root().error("the page of window {} ended ({})", label, "terminated");
    page_started(label);
  }

  // ---- commands and window operations -------------------------------------------------------

  using Reply = void (^)(id _Nullable, NSString* _Nullable);

  // Main thread: answers the page's Promise with the command's JSON text, or rejects it.
  static void answer(Reply reply, const Result<std::string>& result) {
    if (!result) {
      reply(nil, to_ns_string(result.error().text()));
      return;
    }
    NSData* text = [NSData dataWithBytes:result->data() length:result->size()];
    id value = [NSJSONSerialization JSONObjectWithData:text options:NSJSONReadingFragmentsAllowed error:nil];
    if (value == nil) {
      reply(nil, @"the command's answer is not JSON");
      return;
    }
    reply(value, nil);
  }

  void receive(const std::string& label, WKScriptMessage* message, Reply reply) {
    // The handler exists only in the main window; a frame or page of another origin that got
    // in anyway is not served.
    WKFrameInfo* frame = message.frameInfo;
    WKSecurityOrigin* origin = frame.securityOrigin;
    if (!frame.isMainFrame || ![origin.protocol isEqualToString:to_ns_string(app_scheme)] ||
        ![origin.host isEqualToString:@"app"]) {
      logging::root().info("refused a message to window {} from {}://{}", label, to_std_string(origin.protocol),
                           to_std_string(origin.host));
      reply(nil, @"refused");
      return;
    }
    std::string text;
    id body = message.body;
    if (body != nil && [NSJSONSerialization isValidJSONObject:body]) {
      NSData* encoded = [NSJSONSerialization dataWithJSONObject:body options:0 error:nil];
      if (encoded != nil) text.assign(static_cast<const char*>(encoded.bytes), encoded.length);
    }
    auto parsed = decode_bridge_message(text);
    if (!parsed) {
      answer(reply, std::unexpected(parsed.error()));
      return;
    }
    std::visit([&](auto&& request) { handle(label, request, reply); }, *parsed);
  }

  void handle(const std::string& label, const CommandMessage& request, Reply reply) {
    logging::root().debug("command {} from window {}", request.name, label);
    if (!handler) {
      answer(reply, fail("command " + request.name + " not found"));
      return;
    }
    CommandReply command_reply = [reply](Result<nlohmann::json> result) {
      Result<std::string> text = command_answer_json(result);
      // WebKit takes answers on the main thread only.
      on_main_queue([reply, text = std::move(text)] { answer(reply, text); });
    };
    handler(CommandCall{request.name, request.arguments, label}, std::move(command_reply));
  }

  void handle(const std::string& label, const SetSizeMessage& request, Reply reply) {
    NSWindow* window = nil;
    {
      std::lock_guard lock(mutex);
      if (Window* found = find(label)) window = found->window;
    }
    if (window == nil) {
      answer(reply, fail("window not found"));
      return;
    }
    logging::root().debug("window {} set to {} x {}", label, request.width, request.height);
    // The top left corner stays where it is (AppKit's own resizing keeps the bottom left).
    NSRect content = [window contentRectForFrameRect:window.frame];
    NSRect resized = NSMakeRect(NSMinX(content), NSMaxY(content) - request.height, request.width, request.height);
    [window setFrame:[window frameRectForContentRect:resized] display:YES];
    answer(reply, std::string("null"));
  }

  void handle(const std::string& label, const InterceptCloseMessage& request, Reply reply) {
    {
      std::lock_guard lock(mutex);
      if (Window* window = find(label)) window->intercept_close = request.enabled;
    }
    answer(reply, std::string("null"));
  }

  void handle(const std::string& label, const CloseMessage&, Reply reply) {
    answer(reply, std::string("null"));
    user_closed(label);
  }

  // ---- events -------------------------------------------------------------------------------

  // Any thread: starts the timer of a flush that the batcher asked for.
  void schedule_flush(std::optional<std::chrono::milliseconds> delay) {
    if (!delay) return;
    auto nanoseconds = static_cast<int64_t>(delay->count()) * static_cast<int64_t>(NSEC_PER_MSEC);
    Impl* self = this;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, nanoseconds), dispatch_get_main_queue(), ^{
      self->flush();
    });
  }

  void flush() {
    for (const auto& delivery : events->take()) {
      LoftwiseWebView* view = nil;
      {
        std::lock_guard lock(mutex);
        if (Window* window = find(delivery.window); window != nullptr && !window->closing) view = window->view;
      }
      // App events are for the app's own pages only.
      if (view == nil || !is_app_url(to_std_string(view.URL.absoluteString))) continue;
      for (const auto& script : delivery.scripts) [view evaluateJavaScript:to_ns_string(script) completionHandler:nil];
    }
  }

  // ---- the menu bar: Quit asks like the close button, Edit makes the usual keys work ---------

  void install_menu() {
    NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];
    NSString* name = [NSProcessInfo processInfo].processName;

    NSMenuItem* application_item = [[NSMenuItem alloc] initWithTitle:name action:nil keyEquivalent:@""];
    NSMenu* application_menu = [[NSMenu alloc] initWithTitle:name];
    [application_menu addItemWithTitle:[@"Hide " stringByAppendingString:name] action:@selector(hide:) keyEquivalent:@"h"];
    [application_menu addItem:[NSMenuItem separatorItem]];
    [application_menu addItemWithTitle:[@"Quit " stringByAppendingString:name]
                                action:@selector(terminate:)
                         keyEquivalent:@"q"];
    application_item.submenu = application_menu;
    [bar addItem:application_item];

    NSMenuItem* edit_item = [[NSMenuItem alloc] initWithTitle:@"Edit" action:nil keyEquivalent:@""];
    NSMenu* edit_menu = [[NSMenu alloc] initWithTitle:@"Edit"];
    [edit_menu addItemWithTitle:@"Cut" action:@selector(cut:) keyEquivalent:@"x"];
    [edit_menu addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
    [edit_menu addItemWithTitle:@"Paste" action:@selector(paste:) keyEquivalent:@"v"];
    [edit_menu addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
    edit_item.submenu = edit_menu;
    [bar addItem:edit_item];

    NSApp.mainMenu = bar;
  }
};

}  // namespace loftwise::shell::cocoa

using loftwise::shell::cocoa::Window;

@implementation LoftwiseSchemeHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask {
  self.impl->serve(urlSchemeTask);
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask {
  // Every answer is complete before startURLSchemeTask returns: nothing is left to stop.
}
@end

@implementation LoftwiseMessageHandler
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler {
  self.impl->receive(to_std_string(self.label), message, replyHandler);
}
@end

@implementation LoftwiseWindowDelegate
- (BOOL)windowShouldClose:(NSWindow*)sender {
  std::string label = to_std_string(self.label);
  if (!self.impl->offer_close_to_page(label)) {
    // Closed on the next turn of the loop, not inside AppKit's own close handling.
    CocoaShell::Impl* impl = self.impl;
    on_main_queue([impl, label] { impl->user_closed(label); });
  }
  return NO;
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  std::string address = to_std_string(navigationAction.request.URL.absoluteString);
  if (self.confined && !loftwise::shell::is_app_url(address)) {
    loftwise::logging::root().info("refused to load {} in the main window", address);
    decisionHandler(WKNavigationActionPolicyCancel);
    return;
  }
  decisionHandler(WKNavigationActionPolicyAllow);
}

- (nullable WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures {
  // No page opens windows of its own.
  if (self.confined) {
    loftwise::logging::root().info("refused to load {} in the main window",
                                   to_std_string(navigationAction.request.URL.absoluteString));
  }
  return nil;
}

- (void)webView:(WKWebView*)webView didStartProvisionalNavigation:(WKNavigation*)navigation {
  self.impl->page_started(to_std_string(self.label));
}

- (void)webView:(WKWebView*)webView didCommitNavigation:(WKNavigation*)navigation {
  loftwise::logging::root().debug("window {} shows {}", to_std_string(self.label),
                                  to_std_string(webView.URL.absoluteString));
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  if (to_std_string(self.label) == loftwise::shell::tracer_window) self.impl->tracer_load_ended();
}

- (void)webView:(WKWebView*)webView didFailNavigation:(WKNavigation*)navigation withError:(NSError*)error {
  [self tracerLoadFailed:webView error:error];
}

- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)error {
  [self tracerLoadFailed:webView error:error];
}

- (void)tracerLoadFailed:(WKWebView*)webView error:(NSError*)error {
  if (to_std_string(self.label) != loftwise::shell::tracer_window) return;
  loftwise::logging::root().debug("the tracer could not load {}: {}", to_std_string(webView.URL.absoluteString),
                                  to_std_string(error.localizedDescription));
  self.impl->tracer_load_ended();
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  self.impl->page_ended(to_std_string(self.label));
}
@end

@implementation LoftwiseApplicationDelegate
- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  // The main window was shown before the loop ran; now the application can take the front.
  [NSApp activateIgnoringOtherApps:YES];
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  // Quit from the menu or the Dock is the main window's close request: the page may ask
  // first. The process ends only through the shell's exit.
  std::string main_label(loftwise::shell::main_window);
  if (!self.impl->offer_close_to_page(main_label)) self.impl->user_closed(main_label);
  return NSTerminateCancel;
}
@end

namespace loftwise::shell::cocoa {

CocoaShell::CocoaShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->shell = this; }

CocoaShell::~CocoaShell() = default;

Result<std::unique_ptr<CocoaShell>> CocoaShell::create(ShellOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.assets) impl->options.assets = embedded_page_file;
  impl->events = std::make_unique<EventBatcher>(impl->options.frame);

  [NSApplication sharedApplication];
  // An ordinary application with a Dock icon and a menu bar, also when started outside its bundle.
  [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
  impl->application_delegate = [[LoftwiseApplicationDelegate alloc] init];
  impl->application_delegate.impl = impl.get();
  NSApp.delegate = impl->application_delegate;
  impl->install_menu();

  impl->scheme_handler = [[LoftwiseSchemeHandler alloc] init];
  impl->scheme_handler.impl = impl.get();
  return std::unique_ptr<CocoaShell>(new CocoaShell(std::move(impl)));
}

void CocoaShell::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

Result<> CocoaShell::open_window(const WindowOptions& options) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->find(options.label) != nullptr) return fail("a window labelled " + options.label + " exists");
  }
  NSString* label = to_ns_string(options.label);
  NSURL* url = [NSURL URLWithString:to_ns_string(options.url)];
  if (url == nil) return fail("not a page address: " + options.url);

  WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
  [configuration setURLSchemeHandler:impl_->scheme_handler forURLScheme:to_ns_string(app_scheme)];
  configuration.preferences.javaScriptCanOpenWindowsAutomatically = NO;
  // Each view has a controller of its own: a view whose controller has no handler cannot
  // reach the backend (window.webkit.messageHandlers.loftwise is undefined there).
  WKUserContentController* content = [[WKUserContentController alloc] init];
  if (options.page_bridge) {
    LoftwiseMessageHandler* messages = [[LoftwiseMessageHandler alloc] init];
    messages.impl = impl_.get();
    messages.label = label;
    [content addScriptMessageHandlerWithReply:messages
                                 contentWorld:[WKContentWorld pageWorld]
                                         name:to_ns_string(message_handler_name)];
  }
  configuration.userContentController = content;

  LoftwiseWindowDelegate* delegate = [[LoftwiseWindowDelegate alloc] init];
  delegate.impl = impl_.get();
  delegate.label = label;
  delegate.confined = options.page_bridge;

  NSRect frame = NSMakeRect(0, 0, options.width, options.height);
  LoftwiseWebView* view = [[LoftwiseWebView alloc] initWithFrame:frame configuration:configuration];
  view.navigationDelegate = delegate;
  view.UIDelegate = delegate;
  if (@available(macOS 13.3, *)) view.inspectable = impl_->options.page_inspectable;
  // No files dropped onto the page.
  if (options.page_bridge) [view unregisterDraggedTypes];

  NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable;
  if (options.user_resizable) style |= NSWindowStyleMaskResizable;
  NSWindow* window = [[NSWindow alloc] initWithContentRect:frame
                                                 styleMask:style
                                                   backing:NSBackingStoreBuffered
                                                     defer:NO];
  // The shell owns its windows; AppKit must not free one behind its back when it closes.
  window.releasedWhenClosed = NO;
  window.title = to_ns_string(options.title);
  window.contentView = view;
  window.delegate = delegate;
  if (options.centred) [window center];

  {
    std::lock_guard lock(impl_->mutex);
    auto record = std::make_unique<Window>();
    record->label = options.label;
    record->window = window;
    record->view = view;
    record->delegate = delegate;
    record->bridge = options.page_bridge;
    impl_->windows.emplace(options.label, std::move(record));
  }
  [view loadRequest:[NSURLRequest requestWithURL:url]];
  if (options.visible) {
    [window makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
  }
  logging::root().debug("window {} created{}", options.label, options.visible ? "" : ", hidden");
  return {};
}

bool CocoaShell::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->windows.find(label);
  return found != impl_->windows.end() && !found->second->closing;
}

namespace {

// Main thread: ends [NSApp run]. stop: takes effect after the next event; this one wakes the
// loop.
void stop_application_loop() {
  [NSApp stop:nil];
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}

}  // namespace

Result<int> CocoaShell::run(std::function<Result<>()> setup) {
  impl_->setup = std::move(setup);
  Impl* impl = impl_.get();
  dispatch_async(dispatch_get_main_queue(), ^{
    Result<> done;
    try {
      done = impl->setup ? impl->setup() : Result<>{};
    } catch (const std::exception& failure) {
      done = fail(failure.what());
    }
    if (!done) {
      impl->setup_error = done.error();
      stop_application_loop();
    }
  });
  [NSApp run];
  if (impl_->setup_error) return std::unexpected(*impl_->setup_error);
  return impl_->exit_code.load();
}

Result<> CocoaShell::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> labels;
  for (auto& [label, window] : impl_->windows) {
    if (!window->closing && window->view != nil) labels.push_back(label);
  }
  if (labels.empty()) return fail("no window to send the event to");
  impl_->schedule_flush(impl_->events->add(labels, event, payload_json));
  return {};
}

Result<> CocoaShell::run_script(std::string_view window, std::string script) {
  {
    std::lock_guard lock(impl_->mutex);
    Window* found = impl_->find(window);
    if (found == nullptr || found->closing) return fail("window not found");
  }
  on_main_queue([impl = impl_.get(), label = std::string(window), script = std::move(script)] {
    LoftwiseWebView* view = impl->live_view(label);
    if (view == nil) return;
    // The tracer's scripts navigate it; each waits for the page the one before opened.
    if (label == tracer_window) {
      if (auto now = impl->tracer_queue.post(script)) impl->run_tracer_script(*now);
      return;
    }
    [view evaluateJavaScript:to_ns_string(script) completionHandler:nil];
  });
  return {};
}

Result<> CocoaShell::close_window(std::string_view window) {
  {
    std::lock_guard lock(impl_->mutex);
    Window* found = impl_->find(window);
    if (found == nullptr || found->closing) return fail("window not found");
    found->closing = true;
    impl_->events->forget(window);
  }
  on_main_queue([impl = impl_.get(), label = std::string(window)] { impl->destroy(label); });
  return {};
}

void CocoaShell::exit(int code) {
  if (impl_->ending.exchange(true)) return;
  impl_->exit_code.store(code);
  // run() returns once the loop has ended; main then waits for the command tasks.
  on_main_queue([] { stop_application_loop(); });
  logging::root().flush();
  std::fflush(nullptr);
}

}  // namespace loftwise::shell::cocoa
