// The macOS half of the window shell (shell/native_shell.hpp): AppKit windows with WKWebView
// web views (macOS 11 or later), the app's URL scheme, the message handler and the main queue,
// that is the native calls; and NativeShell::create and show_message for this platform. The
// event batching, the message decoding and the scheme's file lookup come from bridge/. Built
// with ARC.
//
// - Pages are served from the app's own scheme (loftwise://app/...) by a WKURLSchemeHandler,
//   with a Content-Security-Policy; the main window refuses every navigation, new window and
//   frame load outside that origin.
// - A window opened with `page_bridge` gets the script message handler "loftwise" (with
//   reply). Only messages from the main frame of a page of the app's origin are served. Other
//   windows have no handler at all.
// - Every AppKit and WebKit call happens on the main thread.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "bridge/bridge.hpp"
#include "bridge/page_files.hpp"
#include "shell/native_shell.hpp"
#include "shell/page_assets.hpp"
#include "util/logging.hpp"

#if !__has_feature(objc_arc)
#error "the Cocoa shell is built with ARC (-fobjc-arc)"
#endif

namespace loftwise::shell::cocoa {
class CocoaBackend;
}
using loftwise::shell::cocoa::CocoaBackend;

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

// ---- Objective-C parts: each holds the shell's backend, which outlives them -----------------------

@interface LoftwiseSchemeHandler : NSObject <WKURLSchemeHandler>
@property(nonatomic, assign) CocoaBackend* native;
@end

@interface LoftwiseMessageHandler : NSObject <WKScriptMessageHandlerWithReply>
@property(nonatomic, assign) CocoaBackend* native;
@property(nonatomic, copy) NSString* label;
@end

@interface LoftwiseWindowDelegate : NSObject <NSWindowDelegate, WKNavigationDelegate, WKUIDelegate>
@property(nonatomic, assign) CocoaBackend* native;
@property(nonatomic, copy) NSString* label;
@property(nonatomic, assign) BOOL confined;  // the page may not leave the app's origin
@end

@interface LoftwiseApplicationDelegate : NSObject <NSApplicationDelegate>
@property(nonatomic, assign) CocoaBackend* native;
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
namespace {

// The main queue, the half of the backend that has no windows.
class MainQueue : public NativeBackend {
 public:
  void on_main_loop(std::function<void()> work) override { on_main_queue(std::move(work)); }

  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    auto nanoseconds = static_cast<int64_t>(delay.count()) * static_cast<int64_t>(NSEC_PER_MSEC);
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, nanoseconds), dispatch_get_main_queue(), ^{
      work();
    });
  }

  bool on_main_thread() const override { return [NSThread isMainThread]; }

  void run_loop(std::function<void()> first) override {
    dispatch_async(dispatch_get_main_queue(), ^{
      first();
    });
    [NSApp run];
  }

  // Ends [NSApp run]. stop: takes effect after the next event; this one wakes the loop.
  void quit_loop() override {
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
};

// One AppKit window with its web view; the shell holds the window and its delegate.
class WebWindow final : public NativeWindow {
 public:
  WebWindow(NSWindow* window, LoftwiseWebView* view, LoftwiseWindowDelegate* delegate)
      : window_(window), view_(view), delegate_(delegate) {}

  void load(const std::string& url) override {
    if (NSURL* address = [NSURL URLWithString:to_ns_string(url)]) [view_ loadRequest:[NSURLRequest requestWithURL:address]];
  }

  void evaluate(const std::string& script) override { [view_ evaluateJavaScript:to_ns_string(script) completionHandler:nil]; }

  std::string address() const override { return to_std_string(view_.URL.absoluteString); }

  void show() override {
    [window_ makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
  }

  void set_size(int width, int height) override {
    // The top left corner stays where it is (AppKit's own resizing keeps the bottom left).
    NSRect content = [window_ contentRectForFrameRect:window_.frame];
    NSRect resized = NSMakeRect(NSMinX(content), NSMaxY(content) - height, width, height);
    [window_ setFrame:[window_ frameRectForContentRect:resized] display:YES];
  }

  void destroy() override {
    view_.navigationDelegate = nil;
    view_.UIDelegate = nil;
    window_.delegate = nil;
    [window_ close];
  }

  // WKWebView has no call that ends its page's process; the processes end with ours.
  void end_web_process() override {}

 private:
  NSWindow* window_;
  LoftwiseWebView* view_;
  // Only held: the window and the view refer to their delegate weakly.
  [[maybe_unused]] LoftwiseWindowDelegate* delegate_;
};

}  // namespace

// AppKit windows with WKWebView views, the menu bar, and the app's URL scheme.
class CocoaBackend final : public MainQueue {
 public:
  explicit CocoaBackend(ShellOptions options) : shell_options(std::move(options)) {}

  void attach(NativeShell& owner) override { shell = &owner; }
  Result<std::unique_ptr<NativeWindow>> make_window(const WindowOptions& options) override;
  // Every page loads at once here: nothing measures a Mac's processes (docs/window-shell.md).
  bool loads_page_with_first_script() const override { return false; }

  ShellOptions shell_options;
  NativeShell* shell = nullptr;  // the shell that owns this backend
  LoftwiseSchemeHandler* scheme_handler = nil;
  LoftwiseApplicationDelegate* application_delegate = nil;

  // ---- page files -------------------------------------------------------------------------

  void serve(id<WKURLSchemeTask> task) {
    NSURL* url = task.request.URL;
    std::string address = to_std_string(url.absoluteString);
    auto file = bridge::page_file_response(address, shell_options.assets);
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
    if (!frame.isMainFrame || ![origin.protocol isEqualToString:to_ns_string(bridge::app_scheme)] ||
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
    shell->receive(label, text, [reply](Result<std::string> result) { answer(reply, result); });
  }

  // ---- the menu bar: Quit asks like the close button, Edit makes the usual keys work ---------

  void install_menu() {
    NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];
    NSString* name = [NSProcessInfo processInfo].processName;

    NSMenuItem* application_item = [[NSMenuItem alloc] initWithTitle:name action:nil keyEquivalent:@""];
    NSMenu* application_menu = [[NSMenu alloc] initWithTitle:name];
    [application_menu addItemWithTitle:[@"Hide " stringByAppendingString:name] action:@selector(hide:) keyEquivalent:@"h"];
    [application_menu addItem:[NSMenuItem separatorItem]];
    [application_menu addItemWithTitle:[@"Quit " stringByAppendingString:name] action:@selector(terminate:) keyEquivalent:@"q"];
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

@implementation LoftwiseSchemeHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask {
  self.native->serve(urlSchemeTask);
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask {
  // Every answer is complete before startURLSchemeTask returns: nothing is left to stop.
}
@end

@implementation LoftwiseMessageHandler
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler {
  self.native->receive(to_std_string(self.label), message, replyHandler);
}
@end

@implementation LoftwiseWindowDelegate
- (BOOL)windowShouldClose:(NSWindow*)sender {
  std::string label = to_std_string(self.label);
  if (!self.native->shell->offer_close_to_page(label)) {
    // Closed on the next turn of the loop, not inside AppKit's own close handling.
    CocoaBackend* native = self.native;
    on_main_queue([native, label] { native->shell->user_closed(label); });
  }
  return NO;
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  std::string address = to_std_string(navigationAction.request.URL.absoluteString);
  if (self.confined && !loftwise::bridge::is_app_url(address)) {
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
  self.native->shell->page_load_started(to_std_string(self.label));
}

- (void)webView:(WKWebView*)webView didCommitNavigation:(WKNavigation*)navigation {
  self.native->shell->page_committed(to_std_string(self.label), to_std_string(webView.URL.absoluteString));
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  self.native->shell->page_load_ended(to_std_string(self.label));
}

- (void)webView:(WKWebView*)webView didFailNavigation:(WKNavigation*)navigation withError:(NSError*)error {
  [self tracerLoadFailed:webView error:error];
}

- (void)webView:(WKWebView*)webView didFailProvisionalNavigation:(WKNavigation*)navigation withError:(NSError*)error {
  [self tracerLoadFailed:webView error:error];
}

- (void)tracerLoadFailed:(WKWebView*)webView error:(NSError*)error {
  if (to_std_string(self.label) != loftwise::bridge::tracer_window) return;
  loftwise::logging::root().debug("the tracer could not load {}: {}", to_std_string(webView.URL.absoluteString),
                                  to_std_string(error.localizedDescription));
  self.native->shell->page_load_ended(to_std_string(self.label));
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  std::string label = to_std_string(self.label);
  self.native->shell->page_process_ended(label, "terminated");
  // Counted as a page that starts anew: it must ask again to be told of close requests.
  self.native->shell->page_load_started(label);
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
  std::string main_label(loftwise::bridge::main_window);
  if (!self.native->shell->offer_close_to_page(main_label)) self.native->shell->user_closed(main_label);
  return NSTerminateCancel;
}
@end

namespace loftwise::shell::cocoa {

Result<std::unique_ptr<NativeWindow>> CocoaBackend::make_window(const WindowOptions& options) {
  NSString* label = to_ns_string(options.label);
  NSURL* url = [NSURL URLWithString:to_ns_string(options.url)];
  if (url == nil) return fail("not a page address: " + options.url);

  WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
  [configuration setURLSchemeHandler:scheme_handler forURLScheme:to_ns_string(bridge::app_scheme)];
  configuration.preferences.javaScriptCanOpenWindowsAutomatically = NO;
  // Each view has a controller of its own: a view whose controller has no handler cannot
  // reach the backend (window.webkit.messageHandlers.loftwise is undefined there).
  WKUserContentController* content = [[WKUserContentController alloc] init];
  if (options.page_bridge) {
    LoftwiseMessageHandler* messages = [[LoftwiseMessageHandler alloc] init];
    messages.native = this;
    messages.label = label;
    [content addScriptMessageHandlerWithReply:messages
                                 contentWorld:[WKContentWorld pageWorld]
                                         name:to_ns_string(bridge::message_handler_name)];
  }
  configuration.userContentController = content;

  LoftwiseWindowDelegate* delegate = [[LoftwiseWindowDelegate alloc] init];
  delegate.native = this;
  delegate.label = label;
  delegate.confined = options.page_bridge;

  NSRect frame = NSMakeRect(0, 0, options.width, options.height);
  LoftwiseWebView* view = [[LoftwiseWebView alloc] initWithFrame:frame configuration:configuration];
  view.navigationDelegate = delegate;
  view.UIDelegate = delegate;
  if (@available(macOS 13.3, *)) view.inspectable = shell_options.debug_pages;
  // No files dropped onto the page.
  if (options.page_bridge) [view unregisterDraggedTypes];

  NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable;
  if (options.user_resizable) style |= NSWindowStyleMaskResizable;
  NSWindow* window = [[NSWindow alloc] initWithContentRect:frame styleMask:style backing:NSBackingStoreBuffered defer:NO];
  // The shell owns its windows; AppKit must not free one behind its back when it closes.
  window.releasedWhenClosed = NO;
  window.title = to_ns_string(options.title);
  window.contentView = view;
  window.delegate = delegate;
  if (options.centred) [window center];

  return std::make_unique<WebWindow>(window, view, delegate);
}

}  // namespace loftwise::shell::cocoa

namespace loftwise::shell {

Result<std::unique_ptr<NativeShell>> NativeShell::create(ShellOptions options) {
  if (!options.assets) options.assets = embedded_page_file;
  auto native = std::make_unique<cocoa::CocoaBackend>(options);

  [NSApplication sharedApplication];
  // An ordinary application with a Dock icon and a menu bar, also when started outside its bundle.
  [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
  native->application_delegate = [[LoftwiseApplicationDelegate alloc] init];
  native->application_delegate.native = native.get();
  NSApp.delegate = native->application_delegate;
  native->install_menu();

  native->scheme_handler = [[LoftwiseSchemeHandler alloc] init];
  native->scheme_handler.native = native.get();
  return std::make_unique<NativeShell>(std::move(native), options);
}

void show_message(std::string_view title, std::string_view text) {
  [NSApplication sharedApplication];
  NSAlert* alert = [[NSAlert alloc] init];
  alert.messageText = to_ns_string(title);
  alert.informativeText = to_ns_string(text);
  [alert addButtonWithTitle:@"OK"];
  [alert runModal];
}

}  // namespace loftwise::shell
