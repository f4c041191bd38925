// The Secret Service (gnome-keyring, KWallet) through libsecret.
#include <libsecret/secret.h>

#include <cerrno>

#include "platform/credential_store.h"

namespace platform {

namespace {

// The schema name and the two attributes identify an entry, so changing them would leave secrets
// already stored unfound. The entry with a null name ends the attribute list. Being static, the
// schema stays valid after the function returns its address.
const SecretSchema* schema() {
    static const SecretSchema s = {"org.dravex.qwisp.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Same shape as the Windows texts: an unreachable service is told apart from a refusal.
std::string failure_text(GError* error) {
    // Copied before g_error_free releases the message; the caller must not use error afterwards.
    std::string reason = error->message != nullptr ? error->message : "unknown error";
    // I/O and D-Bus errors mean the service could not be talked to; other domains are reported as
    // failures of the store itself.
    bool unreachable = error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR;
    g_error_free(error);
    return (unreachable ? "Couldn't access platform secure storage: "
                        : "Platform secure storage failure: ") +
           reason;
}

// Holds no state: each call passes the schema and both attributes to libsecret and blocks until it
// answers. The attribute names must match those in schema(), and a null ends the variable
// arguments.
class LibsecretStore : public CredentialStore {
  public:
    support::Result<std::string> read(const std::string& service,
                                      const std::string& account) override {
        GError* error = nullptr;
        gchar* value =
            secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                        "account", account.c_str(), nullptr);
        // Tested before value, because a failed lookup returns null just as a missing entry does.
        if (error != nullptr) {
            return support::err(failure_text(error));
        }
        if (value == nullptr) {
            return support::err("No matching entry found in secure storage", ENOENT);
        }
        std::string out(value);
        // The buffer belongs to the caller; this call wipes it before freeing, which g_free would
        // not do.
        secret_password_free(value);
        return out;
    }

    support::Status write(const std::string& service, const std::string& account,
                          const std::string& value) override {
        GError* error = nullptr;
        std::string label = "Dravex.qwisp " + account;
        // An entry with the same attributes is replaced; the label is a description for people and
        // plays no part in lookups.
        gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
            "service", service.c_str(), "account", account.c_str(), nullptr);
        if (error != nullptr) {
            return support::err(failure_text(error));
        }
        if (!ok) {
            return support::err("Platform secure storage failure: the secret was not stored");
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<CredentialStore> open_os_credential_store() {
    return std::make_unique<LibsecretStore>();
}

}  // namespace platform
