/*
 * Checks the settings built into the program and the page embedded in it. The first test builds a
 * context around the embedded page and compares identity, window, updater and permission settings
 * with literals, so a deliberate change to one of them has to be made here too. The second
 * searches the content security policy for required directives. The third unpacks the embedded
 * files, compares them with the build's page-dist folder, which must therefore exist when it runs,
 * and recomputes the script hash from the unpacked script.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "app_config/app_config.h"
#include "platform/fs.h"
#include "qwisp_version.h"
#include "shell/minisign.h"

TEST(AppConfig, ContextHoldsIdentityWindowAndUpdaterSettings) {
    auto ctx = lib::create_context(shell::embedded_page());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    EXPECT_EQ(ctx->product_name, "Dravex.qwisp");
    EXPECT_EQ(ctx->version, "0.2.654");
    EXPECT_EQ(ctx->version, support::kAppVersion);
    EXPECT_EQ(ctx->package.version, shell::parse_semver("0.2.654").value());
    EXPECT_EQ(ctx->package.description,
              "Dravex.qwisp desktop companion (loopback proxy + prompt UI)");
    EXPECT_EQ(ctx->package.package_name, "dravex-qwisp");
    ASSERT_EQ(ctx->windows.size(), 1u);
    const auto& w = ctx->windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Qwisp");
    EXPECT_EQ(w.width, 720);
    EXPECT_EQ(w.height, 640);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
    EXPECT_FALSE(w.maximized || w.fullscreen || w.always_on_top || w.skip_taskbar);
    EXPECT_FALSE(w.use_https_scheme);
    EXPECT_EQ(ctx->dev_url, "http://localhost:5173/");
    EXPECT_EQ(ctx->frontend_dist, "../dist");
    EXPECT_EQ(ctx->icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.icns",
                                                    "icons/icon.ico"}));
    ASSERT_TRUE(ctx->window_icon.has_value());
    EXPECT_EQ(ctx->window_icon->width, 32);
    // Four bytes for each pixel: 32 x 32 x 4 = 4096 bytes.
    EXPECT_EQ(ctx->window_icon->pixels.size(), 32u * 32u * 4u);

    ASSERT_EQ(ctx->updater.endpoints.size(), 1u);
    const std::string& url = ctx->updater.endpoints[0];
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    // The ending is 25 characters long, 13 for the folder and 12 for the file name, so a new
    // ending needs a new number. A URL shorter than that would make the unsigned subtraction wrap
    // and substr throw.
    EXPECT_EQ(url.substr(url.size() - 25), "/dravex-qwisp/latest.json");
    EXPECT_EQ(ctx->updater.pubkey.size(), 152u);
    EXPECT_NE(ctx->updater.pubkey.back(), '=');
    EXPECT_TRUE(shell::minisign::parse_public_key(ctx->updater.pubkey).ok());
    EXPECT_EQ(ctx->permissions.allowed.size(), 100u);
    EXPECT_EQ(ctx->permission_modules.size(), 16u);
}

TEST(AppConfig, PolicyForbidsInlineScriptObjectsFramesAndBase) {
    const std::string csp = lib::kContentSecurityPolicy;
    for (const char* d : {"default-src 'self'", "script-src 'self'", "object-src 'none'",
                          "frame-src 'none'", "base-uri 'none'"}) {
        EXPECT_NE(csp.find(d), std::string::npos) << d;
    }
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
}

TEST(EmbeddedPage, ThreeFilesAsBuiltWithTheScriptDigest) {
    const auto& page = shell::embedded_page();
    ASSERT_EQ(page.files.size(), 3u);
    const std::string dist = std::string(QWISP_BINARY_DIR) + "/page-dist";
    std::string script;
    for (const auto& f : page.files) {
        auto bytes = shell::decompress(f);
        ASSERT_TRUE(bytes.ok()) << f.path;
        EXPECT_EQ(bytes->size(), f.size);
        EXPECT_LT(f.brotli.size(), f.size);
        EXPECT_TRUE(*bytes == platform::read_file(dist + std::string(f.path)).value()) << f.path;
        if (f.path.substr(f.path.size() - 3) == ".js") {
            EXPECT_EQ(f.path.rfind("/assets/index-", 0), 0u);
            // Kept for the digest below, which is taken over the unpacked bytes and not the
            // compressed ones.
            script = *bytes;
        }
    }
    const auto* index = page.find("/index.html");
    ASSERT_NE(index, nullptr);
    const std::string html = shell::decompress(*index).value();
    EXPECT_NE(html.find("src=\"/assets/index-"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);  // no inline script

    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()),
                       script.size());
    // The length macro counts the closing NUL: 32 digest bytes give 44 characters of base64 and a
    // buffer of 45.
    char b64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(page.script_hash, std::string("'sha256-") + b64 + "'");
    // 8 characters for the opening quote and sha256-, 44 for the digest and 1 for the closing
    // quote.
    EXPECT_EQ(page.script_hash.size(), 53u);
    EXPECT_EQ(page.find("/missing.js"), nullptr);
}
