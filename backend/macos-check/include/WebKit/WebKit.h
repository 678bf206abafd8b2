// Stands in for Apple's <WebKit/WebKit.h> in `make check-macos`, which compiles the macOS
// sources on Linux against GNUstep's Foundation and AppKit. It declares only the WebKit
// classes, protocols and methods that the Cocoa shell uses, with the signatures of Apple's
// WebKit documentation (macOS 11 SDK and later), so that a call that does not match Apple's
// API fails here as it would on a Mac. On a Mac the real framework header is used and this
// folder is never on the include path.
//
// The section at the end, under GNUSTEP, declares what Apple's SDK has and GNUstep lacks
// (libdispatch, CGRect, newer Foundation names), again with Apple's signatures.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#ifndef API_AVAILABLE
#define API_AVAILABLE(...)
#endif

#if defined(GNUSTEP)
// ---- Apple SDK pieces missing from GNUstep ----------------------------------------------------

// CoreGraphics: on macOS, NSRect is CGRect.
typedef NSRect CGRect;

// libdispatch (<dispatch/dispatch.h>), as far as the shell uses it. Under ARC, Apple's
// queues are Objective-C objects.
@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue>* dispatch_queue_main_t;
typedef void (^dispatch_block_t)(void);
typedef uint64_t dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
#define NSEC_PER_MSEC 1000000ull
#ifdef __cplusplus
extern "C" {
#endif
dispatch_queue_main_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
#ifdef __cplusplus
}
#endif

// In C++, Apple's objc.h defines nil as nullptr, which converts to any pointer (SEL,
// NSError**); GCC's runtime headers make it (id)0.
#if defined(__cplusplus)
#undef nil
#define nil nullptr
#endif

// Foundation's newer name (macOS 10.15 SDK) of NSJSONReadingAllowFragments.
#define NSJSONReadingFragmentsAllowed NSJSONReadingAllowFragments

// AppKit: the newer event type name (macOS 10.12 SDK), setting the activation policy (10.6), menus
// emptied at once (10.6), and the hook before a view's context menu opens (10.11).
#define NSEventTypeApplicationDefined NSApplicationDefined
@interface NSApplication (LoftwiseAppleSDK)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end
@interface NSMenu (LoftwiseAppleSDK)
- (void)removeAllItems;
@end
@interface NSView (LoftwiseAppleSDK)
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event;
@end
#endif  // GNUSTEP

NS_ASSUME_NONNULL_BEGIN

@class WKWebView;
@class WKNavigation;

// ---- WKSecurityOrigin, WKFrameInfo -------------------------------------------------------------

@interface WKSecurityOrigin : NSObject
@property(nonatomic, readonly, copy) NSString* protocol;
@property(nonatomic, readonly, copy) NSString* host;
@property(nonatomic, readonly) NSInteger port;
@end

@interface WKFrameInfo : NSObject <NSCopying>
@property(nonatomic, readonly, getter=isMainFrame) BOOL mainFrame;
@property(nonatomic, readonly, copy) NSURLRequest* request;
@property(nonatomic, readonly) WKSecurityOrigin* securityOrigin;
@property(nonatomic, readonly, weak, nullable) WKWebView* webView;
@end

// ---- WKContentWorld, WKScriptMessage, WKUserContentController ----------------------------------

API_AVAILABLE(macos(11.0))
@interface WKContentWorld : NSObject
@property(class, nonatomic, readonly) WKContentWorld* pageWorld;
@end

@interface WKScriptMessage : NSObject
@property(nonatomic, readonly, copy) id body;
@property(nullable, nonatomic, readonly, weak) WKWebView* webView;
@property(nonatomic, readonly, copy) WKFrameInfo* frameInfo;
@property(nonatomic, readonly, copy) NSString* name;
@property(nonatomic, readonly) WKContentWorld* world API_AVAILABLE(macos(11.0));
@end

@class WKUserContentController;

API_AVAILABLE(macos(11.0))
@protocol WKScriptMessageHandlerWithReply <NSObject>
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler;
@end

@interface WKUserContentController : NSObject <NSSecureCoding>
- (void)addScriptMessageHandlerWithReply:(id<WKScriptMessageHandlerWithReply>)scriptMessageHandlerWithReply
                            contentWorld:(WKContentWorld*)contentWorld
                                    name:(NSString*)name API_AVAILABLE(macos(11.0));
@end

// ---- WKURLSchemeTask, WKURLSchemeHandler -------------------------------------------------------

@protocol WKURLSchemeTask <NSObject>
@property(nonatomic, readonly, copy) NSURLRequest* request;
- (void)didReceiveResponse:(NSURLResponse*)response;
- (void)didReceiveData:(NSData*)data;
- (void)didFinish;
- (void)didFailWithError:(NSError*)error;
@end

@protocol WKURLSchemeHandler <NSObject>
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
@end

// ---- WKPreferences, WKWebViewConfiguration -----------------------------------------------------

@interface WKPreferences : NSObject <NSSecureCoding>
@property(nonatomic) BOOL javaScriptCanOpenWindowsAutomatically;
@end

@interface WKWebViewConfiguration : NSObject <NSSecureCoding, NSCopying>
@property(nonatomic, strong) WKPreferences* preferences;
@property(nonatomic, strong) WKUserContentController* userContentController;
- (void)setURLSchemeHandler:(nullable id<WKURLSchemeHandler>)urlSchemeHandler forURLScheme:(NSString*)urlScheme;
@end

// ---- navigation: WKNavigationAction, WKNavigationDelegate, WKUIDelegate ------------------------

typedef NS_ENUM(NSInteger, WKNavigationActionPolicy) {
  WKNavigationActionPolicyCancel,
  WKNavigationActionPolicyAllow,
};

@interface WKNavigation : NSObject
@end

@interface WKNavigationAction : NSObject
@property(nonatomic, readonly, copy) WKFrameInfo* sourceFrame;
@property(nullable, nonatomic, readonly, copy) WKFrameInfo* targetFrame;
@property(nonatomic, readonly, copy) NSURLRequest* request;
@end

@interface WKWindowFeatures : NSObject
@end

@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
- (void)webView:(WKWebView*)webView didStartProvisionalNavigation:(null_unspecified WKNavigation*)navigation;
- (void)webView:(WKWebView*)webView didCommitNavigation:(null_unspecified WKNavigation*)navigation;
- (void)webView:(WKWebView*)webView didFinishNavigation:(null_unspecified WKNavigation*)navigation;
- (void)webView:(WKWebView*)webView didFailNavigation:(null_unspecified WKNavigation*)navigation withError:(NSError*)error;
- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(null_unspecified WKNavigation*)navigation
                       withError:(NSError*)error;
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView;
@end

@protocol WKUIDelegate <NSObject>
@optional
- (nullable WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures;
@end

// ---- WKWebView ---------------------------------------------------------------------------------

@interface WKWebView : NSView
@property(nonatomic, readonly, copy) WKWebViewConfiguration* configuration;
@property(nullable, nonatomic, weak) id<WKNavigationDelegate> navigationDelegate;
@property(nullable, nonatomic, weak) id<WKUIDelegate> UIDelegate;
@property(nullable, nonatomic, readonly, copy) NSURL* URL;
@property(nonatomic, getter=isInspectable) BOOL inspectable API_AVAILABLE(macos(13.3));
- (instancetype)initWithFrame:(CGRect)frame configuration:(WKWebViewConfiguration*)configuration NS_DESIGNATED_INITIALIZER;
- (nullable WKNavigation*)loadRequest:(NSURLRequest*)request;
- (void)evaluateJavaScript:(NSString*)javaScriptString
         completionHandler:(void (^_Nullable)(_Nullable id, NSError* _Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END
