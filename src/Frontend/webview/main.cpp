// morvel-webview: the editor's web view in a process of its own (GTK 3 and
// WebKitGTK 4.1). It puts a WebKitWebView into a GtkPlug, sends the plug's
// window id over the socket it inherited, and from then on turns the view's
// events into frames for the plug-in (scheme requests, script messages,
// new-window requests, finished loads) and the plug-in's frames into actions
// of the view (scheme responses, scripts, loads, shutdown). Only pages of the
// app scheme on the offline host may be shown. The process ends when the
// plug-in says so or closes its end of the socket.
//
//   morvel-webview --socket-fd N --data-dir DIR

#include "Frontend/ViewFrames.h"
#include "Frontend/WebAppResolver.h"
#include "Frontend/WebMessageIntegration.h"
#include "Frontend/WebViewOptions.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using namespace Vesk::Frontend;

// State shared by the GTK and WebKit callbacks, which get it as their data pointer. It lives on
// main's stack and must outlive the main loop, the view and the context. The callbacks run on the
// main loop's thread, so nothing here is locked.
struct ViewProcess
{
    int socket = -1;
    FrameDecoder decoder;
    // Null until makeView returns; the plug that contains the view keeps it alive.
    WebKitWebView* view = nullptr;
    // Requests sent to the plug-in and not yet answered, by id. Each entry owns one reference,
    // released by answerSchemeRequest or, for what is left over, at the end of main.
    std::map<unsigned long long, WebKitURISchemeRequest*> pendingRequests;
    unsigned long long nextRequestId = 1;
    // A pass for one foreign navigation, used up by onDecidePolicy.
    bool allowNextForeignLoad = false;
    // Test builds only: the view answers each command itself (the floor of a round trip).
    bool answerMessagesItself = false;
    // Goes from false to true once and never back. From then on send drops its frames and onSocket
    // handles no more of them.
    bool ended = false;
};

// Safe to call repeatedly and before the main loop runs: gtk_main_quit needs a running loop, so
// before that only the flag is set, and main checks it before entering gtk_main.
void end(ViewProcess& process)
{
    if (!process.ended)
    {
        process.ended = true;
        if (gtk_main_level() > 0)
            gtk_main_quit();
    }
}

// Writes one whole frame or ends the process, since a frame cut off midway would leave the reader
// unable to find the next one. Callers need not check for failure.
void send(ViewProcess& process, FrameKind kind, const std::vector<std::string_view>& fields)
{
    if (process.ended)
        return;
    const auto frame = encodeFrame(kind, fields);
    std::size_t sent = 0;
    while (sent < frame.size())
    {
        // A stream socket may take only part of the data: of 100 bytes it may accept 60, and the
        // next round sends the 40 from offset 60. MSG_NOSIGNAL turns a closed peer into an error
        // return instead of a SIGPIPE that would kill the process.
        const auto n = ::send(process.socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            end(process);
            return;
        }
        sent += std::size_t(n);
    }
}

std::string decimal(unsigned long long value) { return std::to_string(value); }

// Accepts digits only, over the full length of the text: "12" gives 12, while "", "-1", "12a" and
// a value too large for the type give nullopt.
std::optional<unsigned long long> parseDecimal(std::string_view text)
{
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The answer arrives later as a schemeResponse frame, so the request is parked under a fresh id
// and the callback returns at once. The id travels with the frame and must come back in the
// response.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data)
{
    auto& process = *static_cast<ViewProcess*>(data);
    const auto id = process.nextRequestId++;
    // WebKit's own reference may go once this callback returns; the extra one keeps the request
    // usable until its answer comes.
    process.pendingRequests.emplace(id, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    const auto idText = decimal(id);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* range = nullptr;
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request))
        range = soup_message_headers_get_one(headers, "Range");
    // The range is a third field only when the header exists, so the field count tells a request
    // without a range from one with it.
    if (range != nullptr)
        send(process, FrameKind::schemeRequest, {idText, uri, range});
    else
        send(process, FrameKind::schemeRequest, {idText, uri});
}

// Fields are id, status and body, then header names and values in turn, so the count is odd: 3
// without headers, 5 with one. A malformed response, or one whose id is unknown or already
// answered, is dropped.
void answerSchemeRequest(ViewProcess& process, const std::vector<std::string>& fields)
{
    if (fields.size() < 3 || fields.size() % 2 == 0)
        return;
    const auto id = parseDecimal(fields[0]);
    const auto status = parseDecimal(fields[1]);
    const auto found = id ? process.pendingRequests.find(*id) : process.pendingRequests.end();
    if (found == process.pendingRequests.end() || !status || *status > 999)
        return;
    // Taking the entry out first means an id can be answered once only; its reference now belongs
    // to this function and is released at the end.
    auto* request = found->second;
    process.pendingRequests.erase(found);

    const auto& body = fields[2];
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
    webkit_uri_scheme_response_set_status(response, guint(*status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (std::size_t i = 3; i + 1 < fields.size(); i += 2)
    {
        // WebKit takes the content type through a call of its own, so this header is set there as
        // well as in the list.
        if (g_ascii_strcasecmp(fields[i].c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, fields[i + 1].c_str());
        soup_message_headers_append(headers, fields[i].c_str(), fields[i + 1].c_str());
    }
    // The response takes over the headers, which is why they are not released below with the other
    // objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
}

// Reports a page's message with the address of the view's main page, which need not be the address
// of the frame that posted it.
void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto& process = *static_cast<ViewProcess*>(data);
    const char* uri = webkit_web_view_get_uri(process.view);
    const std::string mainFrameUri = uri != nullptr ? uri : "";
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
    {
        // A message that is not a string goes out without a body field, so it differs from an
        // empty string, which has two fields.
        send(process, FrameKind::scriptMessage, {mainFrameUri});
        return;
    }
    gchar* body = jsc_value_to_string(value);
    if (process.answerMessagesItself && std::string_view(body).starts_with("{\"domain\":"))
    {
        // The body becomes the argument as it stands: {"domain":1} runs
        // window.app.onReply({"domain":1}). No frame goes to the plug-in for such a message.
        const auto script = "window.app.onReply(" + std::string(body) + ")";
        webkit_web_view_evaluate_javascript(process.view, script.data(), gssize(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        g_free(body);
        return;
    }
    send(process, FrameKind::scriptMessage, {mainFrameUri, body});
    g_free(body);
}

// Decides navigations and new windows itself; TRUE tells WebKit that the decision is made. Other
// kinds, such as responses, return FALSE and get WebKit's default handling.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto& process = *static_cast<ViewProcess*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        send(process, FrameKind::newWindowRequest, {target});
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The pass is read and cleared only when the target is foreign, because || stops early
    // otherwise. A navigation within the app therefore does not use it up.
    if (!foreignOrigin(target) || std::exchange(process.allowNextForeignLoad, false))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// window.open and the like: the plug-in decides what opens; the view never gets a second window.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    auto& process = *static_cast<ViewProcess*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    send(process, FrameKind::newWindowRequest, {uri != nullptr ? uri : ""});
    return nullptr;
}

// Started, redirected and committed loads are passed over. WebKit also reports a failed load as
// finished, so the frame says that loading is over, not that it succeeded.
void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    const char* uri = webkit_web_view_get_uri(view);
    send(*static_cast<ViewProcess*>(data), FrameKind::loadFinished, {uri != nullptr ? uri : ""});
}

// The view shows no error page of its own: a failed load leaves the page as it was.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) { return TRUE; }

// Carries out one frame from the plug-in. A frame with the wrong number of fields is ignored and
// does not end the process.
void handle(ViewProcess& process, const Frame& frame)
{
    switch (frame.kind)
    {
    case FrameKind::schemeResponse:
        answerSchemeRequest(process, frame.fields);
        break;
    case FrameKind::evaluateScript:
        // The length is passed explicitly, and with no callback the script's result is dropped.
        if (frame.fields.size() == 1)
            webkit_web_view_evaluate_javascript(process.view, frame.fields[0].data(), gssize(frame.fields[0].size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        break;
    case FrameKind::loadUrl:
        if (frame.fields.size() == 1)
            webkit_web_view_load_uri(process.view, frame.fields[0].c_str());
        break;
    case FrameKind::shutdown:
        end(process);
        break;
    case FrameKind::loadHtmlForTesting:
#ifdef MORVEL_WEBVIEW_TEST_COMMANDS
        if (frame.fields.size() == 2)
        {
            // Must be set before the load, since onDecidePolicy would otherwise refuse a foreign
            // base address, given in the second field.
            process.allowNextForeignLoad = true;
            webkit_web_view_load_html(process.view, frame.fields[0].c_str(), frame.fields[1].c_str());
        }
#endif
        break;
    default:
        break; // frames of the other direction mean nothing here
    }
}

// Runs when the socket is readable or hung up. One read may hold part of a frame or several, so
// the decoder collects the bytes and the loop takes out each complete frame.
gboolean onSocket(gint fd, GIOCondition, gpointer data)
{
    auto& process = *static_cast<ViewProcess*>(data);
    char buffer[65536];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return G_SOURCE_CONTINUE;
    // The order matters: n is checked before it becomes a length, as -1 would turn into a huge
    // one. Zero means that the plug-in closed its end.
    if (n <= 0 || !process.decoder.feed(std::string_view(buffer, std::size_t(n))))
    {
        end(process);
        return G_SOURCE_REMOVE;
    }
    // Frames that follow a shutdown in the same read are taken out but not carried out.
    while (auto frame = process.decoder.next())
        if (!process.ended)
            handle(process, *frame);
    return process.ended ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Sets up storage below the data folder and the app scheme, which must be registered before the
// view loads its first page. The caller owns the returned context.
WebKitWebContext* makeContext(ViewProcess& process, const std::string& dataFolder)
{
    const auto data = dataFolder + "/data", cache = dataFolder + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, "app", onSchemeRequest, &process, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Pages of the app scheme then count as secure, and cross-origin requests to it can go through
    // CORS; WebKit grants a custom scheme neither by itself.
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    return context;
}

// Builds the view and connects its events to the callbacks above. The view comes back with a
// floating reference, which the plug takes over when main adds it.
WebKitWebView* makeView(ViewProcess& process, WebKitWebContext* context)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string signal = "script-message-received::" + std::string(webMessageHandlerName);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver. The part after "::" limits the signal to this one handler name.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(onScriptMessage), &process);
    webkit_user_content_manager_register_script_message_handler(content, std::string(webMessageHandlerName).c_str());

    // Context and content manager can be set only at construction, hence g_object_new with
    // properties.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_user_agent(settings, std::string(webViewUserAgent).c_str());
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Takes one byte out of the 0xAARRGGBB colour and scales it to 0..1: 0xff gives 1.0, 0x80
    // about 0.5. GdkRGBA wants alpha last, so shift 24 comes at the end.
    const auto channel = [](int shift) { return ((webViewBackgroundArgb >> shift) & 0xff) / 255.0; };
    const GdkRGBA background{channel(16), channel(8), channel(0), channel(24)};
    webkit_web_view_set_background_color(view, &background);

    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &process);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), &process);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &process);
    g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), &process);
    return view;
}

struct Arguments
{
    int socket = -1;
    std::string dataFolder;
    bool answerMessagesItself = false;
};

// Reads name and value pairs; an unknown name fails the whole parse, and a repeated one takes the
// last value.
std::optional<Arguments> parseArguments(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string_view name = argv[i];
        if (name == "--socket-fd")
        {
            const auto fd = parseDecimal(argv[i + 1]);
            // The bound also keeps the conversion to int in range.
            if (!fd || *fd > 65535)
                return std::nullopt;
            arguments.socket = int(*fd);
        }
        else if (name == "--data-dir")
            arguments.dataFolder = argv[i + 1];
#ifdef MORVEL_WEBVIEW_TEST_COMMANDS
        else if (name == "--answer-messages-itself")
            arguments.answerMessagesItself = std::string_view(argv[i + 1]) == "1";
#endif
        else
            return std::nullopt;
    }
    // With the program name, complete pairs make argc odd: 5 for two pairs. An even count means a
    // name without a value, which the loop above never reaches.
    if (arguments.socket < 0 || arguments.dataFolder.empty() || argc % 2 == 0)
        return std::nullopt;
    return arguments;
}
} // namespace

int main(int argc, char** argv)
{
    const auto arguments = parseArguments(argc, argv);
    if (!arguments)
    {
        std::fprintf(stderr, "usage: %s --socket-fd N --data-dir DIR\n", argv[0]);
        return 2;
    }
    // Unlike gtk_init, this returns when no display can be opened, so the process can report it
    // and exit with 1; bad arguments exit with 2.
    if (!gtk_init_check(nullptr, nullptr))
    {
        std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
        return 1;
    }

    ViewProcess process;
    process.socket = arguments->socket;
    process.answerMessagesItself = arguments->answerMessagesItself;
    // The web engine's own helper processes must not hold the plug-in's channel open.
    ::fcntl(process.socket, F_SETFD, FD_CLOEXEC);
    WebKitWebContext* context = makeContext(process, arguments->dataFolder);
    process.view = makeView(process, context);

    // Zero means that no socket window is known yet; the plug-in embeds the plug later by the id
    // sent below.
    GtkWidget* plug = gtk_plug_new(0);
    gtk_container_add(GTK_CONTAINER(plug), GTK_WIDGET(process.view));
    gtk_widget_show_all(plug);
    g_unix_fd_add(process.socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onSocket, &process);
    // Sent before the main loop starts, so it precedes the frames that the callbacks send.
    send(process, FrameKind::plugWindow, {decimal(gtk_plug_get_id(GTK_PLUG(plug)))});

    // If that first send failed, the process has already ended. A loop entered now would not stop,
    // because a second call of end does nothing.
    if (!process.ended)
        gtk_main();

    // Requests still unanswered at shutdown get no response; only their references are released.
    for (auto& [id, request] : process.pendingRequests)
        g_object_unref(request);
    gtk_widget_destroy(plug);
    g_object_unref(context);
    ::close(process.socket);
    return 0;
}
