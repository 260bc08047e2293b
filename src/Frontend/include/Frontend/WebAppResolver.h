#pragma once

// The "app" URL scheme of the editor's web view: which bytes answer each URL
// the page loads. The web application's index page and main script bundle come
// from memory, its other files from the web-app folder, and the content the page
// shows from five roots (the loaded instrument, the factory, user and
// default-content folders, the user's instrument folder) under fixed prefixes.
// No answer ever lies outside its root or the web-app folder.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/filesystem/path.hpp>

namespace Vesk::Frontend
{
// The virtual host of every app URL (a name under the reserved domain .invalid)
// and the web view's start page.
inline constexpr std::string_view offlineHost = "morvel.invalid";
inline constexpr std::string_view startPageUrl = "app://morvel.invalid/index.html";

// A block of bytes that the resolver owns for its whole life; the responder uses
// it in place.
struct DataResponse
{
    const std::byte* data = nullptr;
    std::size_t size = 0;
    std::string_view mimeType;
};

// Exactly one of a file path (absent when nothing answers) and a data block.
using UrlResolutionResponse = std::variant<std::optional<boost::filesystem::path>, DataResponse>;

// A loader for one custom URL scheme of the web view.
class CustomSchemeResourceLoader
{
public:
    class NativeImpl
    {
    public:
        virtual ~NativeImpl() = default;
        // Called on the message thread for every request of the scheme.
        virtual UrlResolutionResponse resolveUrl(std::string_view url) const = 0;
    };

    virtual ~CustomSchemeResourceLoader() = default;
    virtual std::string_view scheme() const = 0;
    virtual std::shared_ptr<NativeImpl> impl() const = 0;
};

// Returns a UTF-8 path; asked anew for every request that needs it.
using RootProvider = std::function<std::string()>;

class WebAppResolver final : public CustomSchemeResourceLoader
{
public:
    class WebAppResolverImpl final : public NativeImpl
    {
    public:
        // bundle and indexPage are the web application's two embedded files,
        // copied once into blocks the resolver owns.
        WebAppResolverImpl(std::string host, boost::filesystem::path webAppFolder, RootProvider factoryRoot,
                           RootProvider userRoot, RootProvider instrumentRoot, RootProvider defaultContentRoot,
                           std::string_view bundle, std::string_view indexPage);

        UrlResolutionResponse resolveUrl(std::string_view url) const override;

        // Safe from any thread; an empty path leaves no project root.
        void setProjectRoot(const boost::filesystem::path& root);

    private:
        std::optional<boost::filesystem::path> projectRoot() const;

        const std::string host_;
        const boost::filesystem::path webAppFolder_;
        mutable std::mutex projectRootMutex_;
        std::optional<boost::filesystem::path> projectRoot_;
        const RootProvider factoryRoot_, userRoot_, instrumentRoot_, defaultContentRoot_;
        const std::unique_ptr<std::byte[]> bundle_, indexPage_;
        const std::size_t bundleSize_, indexPageSize_;
    };

    explicit WebAppResolver(std::shared_ptr<WebAppResolverImpl> impl);

    std::string_view scheme() const override { return "app"; }
    std::shared_ptr<NativeImpl> impl() const override { return impl_; }

    // The loaded instrument's folder. A slot connected to the core's
    // instrument-root signal should capture impl() rather than the editor, so
    // that a late signal stays harmless.
    void setProjectRoot(const boost::filesystem::path& root) { impl_->setProjectRoot(root); }

private:
    std::shared_ptr<WebAppResolverImpl> impl_;
};

// The editor's resolver: the web-app folder inside the plug-in's bundle, the
// offline host, the given providers, the fixed default-content folder and the
// embedded web application. The flavor text selects nothing.
std::shared_ptr<WebAppResolver> makeWebAppResolver(std::string_view flavor, RootProvider factoryRoot,
                                                   RootProvider userRoot, RootProvider instrumentRoot);
} // namespace Vesk::Frontend
