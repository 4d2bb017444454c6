/*
 * Keeps a live picture of the flashable boards announced on the network. Avahi's client callback
 * starts one browser per service type once the daemon runs, a browser's callback opens a resolver
 * for each new sighting, and the resolver's callback fills in host, address and port. Present then
 * merges the sightings of one service into one entry with a port name. When the daemon goes away,
 * the client and all made through it are dropped and a new client waits for its return. Problems
 * are queued as notices that the owner collects with TakeNotices.
 */
#include "service_browser.h"

#include "i18n.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "announcement.h"

namespace discovery {

namespace {

// One sighting of a service: Avahi reports a service once per interface and protocol.
struct InstanceKey {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string name, type, domain;
    // All five fields take part, or sightings on two interfaces would share one entry. Name, type
    // and domain come first, so Present meets a service's sightings in order of interface and
    // protocol, and picks the same one as long as they stay the same.
    bool operator<(const InstanceKey& o) const {
        return std::tie(name, type, domain, interface, protocol) <
               std::tie(o.name, o.type, o.domain, o.interface, o.protocol);
    }
};

// Made as soon as a resolver is opened, and left out by Present until that resolver has reported.
// It owns the resolver, but has no destructor to free it: whoever removes an entry must do so.
struct Instance {
    AvahiServiceResolver* resolver = nullptr;
    bool resolved = false;
    bool counts = false;  // IsRfc2217Service of its type and TXT
    std::string host;
    ResolvedAddress address;
    std::uint16_t port = 0;
};

std::vector<std::string> TxtEntries(AvahiStringList* txt) {
    std::vector<std::string> entries;
    for (AvahiStringList* s = txt; s != nullptr; s = avahi_string_list_get_next(s)) {
        // Built with the explicit size because a TXT entry may contain zero bytes.
        entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(s)),
                             avahi_string_list_get_size(s));
    }
    return entries;
}

std::string InterfaceName(AvahiIfIndex index) {
    char name[IF_NAMESIZE] = {};
    // A negative index names no particular interface, and an interface may have vanished since the
    // sighting; both give an empty name, and PreferredAddress passes over a link-local address
    // without one.
    if (index < 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return "";
    return name;
}

}  // namespace

// Everything below is touched on Avahi's poll thread (its callbacks), and before the thread
// starts or after it stopped; `lock` guards `instances` and `notices`, which other threads read.
struct ServiceBrowser::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::vector<AvahiServiceBrowser*> browsers;
    bool saidWaiting = false;  // the notice of a daemon that is not running, once until it runs

    mutable std::mutex lock;
    std::map<InstanceKey, Instance> instances;
    std::vector<std::string> notices;

    // Takes the lock itself, so it must not be called with the lock held.
    void Notice(const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        notices.push_back(text);
    }

    // The client and everything made through it; the instances it had found are gone with it.
    void DropClient() {
        std::map<InstanceKey, Instance> dropped;
        {
            std::lock_guard<std::mutex> g(lock);
            // The map is emptied under the lock and the resolvers are freed outside it, so readers
            // see no instances at once and do not wait for Avahi.
            dropped.swap(instances);
        }
        for (auto& [key, instance] : dropped) {
            if (instance.resolver) avahi_service_resolver_free(instance.resolver);
        }
        for (AvahiServiceBrowser* b : browsers) avahi_service_browser_free(b);
        browsers.clear();
        // Comes last: freeing the client also frees the browsers and resolvers still attached to
        // it, and freeing those afterwards would be a second free.
        if (client) avahi_client_free(client);
        // Must be null before NewClient, because OnClient takes over the new pointer only then.
        client = nullptr;
    }

    bool NewClient() {
        int error = 0;
        // With AVAHI_CLIENT_NO_FAIL a daemon that is not running is no error: the client is made
        // in the connecting state and reports later when the daemon appears.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &OnClient, this, &error);
        if (client == nullptr) {
            Notice(i18n::Fill(_("cannot reach the Avahi daemon ({0}): boards announced on the network are not found"),
                              {avahi_strerror(error)}));
            return false;
        }
        return true;
    }

    static void OnClient(AvahiClient* c, AvahiClientState state, void* data) {
        auto* self = static_cast<State*>(data);
        // If the daemon already runs, the running state is reported before avahi_client_new
        // returns, and Browse needs the pointer at that moment.
        if (self->client == nullptr) self->client = c;  // called from inside avahi_client_new
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                if (self->saidWaiting) self->Notice(_("the Avahi daemon runs now: looking for boards on the network"));
                self->saidWaiting = false;
                self->Browse();
                break;
            case AVAHI_CLIENT_CONNECTING:
                if (!self->saidWaiting) {
                    self->Notice(_("the Avahi daemon is not running: no boards on the network are found until it runs"));
                    self->saidWaiting = true;
                }
                break;
            case AVAHI_CLIENT_FAILURE:
                if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                    // The daemon went away: wait for it to come back, as a new client.
                    self->Notice(_("the Avahi daemon went away: no boards on the network are found until it runs"));
                    // Set before the new client is made, so its connecting state does not repeat
                    // the notice, and the daemon's return is announced.
                    self->saidWaiting = true;
                    // This frees c, so nothing after it may use that pointer.
                    self->DropClient();
                    self->NewClient();
                } else {
                    self->Notice(i18n::Fill(_("the Avahi daemon failed ({0}): boards announced on the network are not found"),
                                            {avahi_strerror(avahi_client_errno(c))}));
                }
                break;
            // These states concern the daemon's registration of its own host name; browsers
            // already open are left as they are.
            case AVAHI_CLIENT_S_REGISTERING:
            case AVAHI_CLIENT_S_COLLISION: break;
        }
    }

    void Browse() {
        // The running state can come more than once for one client, for example after the daemon
        // registers its host name again; without this check each type would get a second browser.
        if (!browsers.empty()) return;
        for (const std::string& type : BROWSED_TYPES) {
            // Unspecified interface and protocol mean all of them, which is why one service can
            // bring several sightings. The null domain is the default one.
            AvahiServiceBrowser* b = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                               type.c_str(), nullptr, AvahiLookupFlags(0),
                                                               &OnBrowse, this);
            if (b == nullptr) {
                Notice(i18n::Fill(_("cannot browse for {0} ({1})"), {type, avahi_strerror(avahi_client_errno(client))}));
                continue;
            }
            browsers.push_back(b);
        }
    }

    static void OnBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<State*>(data);
        if (event == AVAHI_BROWSER_FAILURE) {
            self->Notice(i18n::Fill(_("browsing for services failed ({0})"), {avahi_strerror(avahi_client_errno(self->client))}));
            return;
        }
        // The remaining events only say how far browsing has come and carry a null name, from
        // which the key below could not be built.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
        const InstanceKey key{interface, protocol, name, type, domain};
        // Only this thread changes `instances`; the lock is for the readers. Avahi's calls are
        // made outside it.
        if (event == AVAHI_BROWSER_REMOVE) {
            AvahiServiceResolver* resolver = nullptr;
            {
                std::lock_guard<std::mutex> g(self->lock);
                const auto it = self->instances.find(key);
                // A sighting whose resolver could not be made was never entered, so its removal
                // finds nothing.
                if (it == self->instances.end()) return;
                resolver = it->second.resolver;
                self->instances.erase(it);
            }
            if (resolver) avahi_service_resolver_free(resolver);
            return;
        }
        {
            std::lock_guard<std::mutex> g(self->lock);
            // A second resolver for the same key would overwrite the pointer to the first, which
            // could then no longer be freed by its removal.
            if (self->instances.count(key)) return;
        }
        // The address of the protocol it was seen on: an IPv4 sighting gives an IPv4 address.
        // The resolver stays while the service does, and reports it again when it changes.
        AvahiServiceResolver* r = avahi_service_resolver_new(self->client, interface, protocol, name, type, domain,
                                                             protocol, AvahiLookupFlags(0), &OnResolve, self);
        if (r == nullptr) return;
        // The entry is made after the resolver, yet OnResolve cannot miss it: its callback runs on
        // this same thread, after this function has returned.
        std::lock_guard<std::mutex> g(self->lock);
        self->instances[key].resolver = r;
    }

    static void OnResolve(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                          const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                          AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<State*>(data);
        std::lock_guard<std::mutex> g(self->lock);
        const auto it = self->instances.find(InstanceKey{interface, protocol, name, type, domain});
        // A report counts only if it comes from the resolver now stored for that sighting.
        if (it == self->instances.end() || it->second.resolver != r) return;
        Instance& instance = it->second;
        if (event != AVAHI_RESOLVER_FOUND || address == nullptr) {
            // The old host and address stay in the entry, but Present skips it until the next
            // successful report.
            instance.resolved = false;  // not reachable for now; the resolver may find it again
            return;
        }
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        instance.resolved = true;
        // Worked out again at each report, since the TXT record can change while the service
        // stays: a board may start or stop counting without a new sighting.
        instance.counts = IsRfc2217Service(type, ParseTxt(TxtEntries(txt)));
        instance.host = host ? host : "";
        instance.address = ResolvedAddress{address->proto == AVAHI_PROTO_INET6, text, InterfaceName(interface)};
        instance.port = port;
    }
};

ServiceBrowser::ServiceBrowser() : state_(std::make_unique<State>()) {}

ServiceBrowser::~ServiceBrowser() {
    if (state_->poll) {
        // Stopping ends the poll thread, so no callback can run while DropClient takes its objects
        // apart. The poll is freed last because the client is attached to it.
        avahi_threaded_poll_stop(state_->poll);
        state_->DropClient();
        avahi_threaded_poll_free(state_->poll);
    }
}

bool ServiceBrowser::Start() {
    if (state_->poll) return true;
    state_->poll = avahi_threaded_poll_new();
    if (state_->poll == nullptr) {
        state_->Notice(_("cannot start looking for boards on the network (no Avahi poll)"));
        return false;
    }
    // The client is made before the thread starts, so callbacks from inside avahi_client_new run
    // on the caller's thread with no poll thread beside them.
    if (!state_->NewClient()) return false;
    if (avahi_threaded_poll_start(state_->poll) < 0) {
        state_->Notice(_("cannot start looking for boards on the network (no Avahi poll thread)"));
        return false;
    }
    return true;
}

// Groups by name, type and domain, so the result is sorted by these, and one name announced under
// two types gives two entries.
std::vector<Service> ServiceBrowser::Present() const {
    // Sightings of one service (on several interfaces, over both protocols) are one board.
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<const Instance*>> services;
    // Held to the end, because services keeps pointers into the instances, which the poll thread
    // could otherwise erase.
    std::lock_guard<std::mutex> g(state_->lock);
    for (const auto& [key, instance] : state_->instances) {
        if (instance.resolved && instance.counts) services[{key.name, key.type, key.domain}].push_back(&instance);
    }
    std::vector<Service> found;
    for (const auto& [key, sightings] : services) {
        std::vector<ResolvedAddress> addresses;
        for (const Instance* i : sightings) addresses.push_back(i->address);
        const std::size_t chosen = PreferredAddress(addresses);
        if (chosen >= sightings.size()) continue;
        const Instance& i = *sightings[chosen];
        found.push_back(Service{std::get<0>(key), std::get<1>(key), std::get<2>(key), i.host,
                                PortName(i.address, i.port)});
    }
    return found;
}

// Hands over each notice once: the swap leaves the queue empty for the next call.
std::vector<std::string> ServiceBrowser::TakeNotices() {
    std::lock_guard<std::mutex> g(state_->lock);
    std::vector<std::string> notices;
    notices.swap(state_->notices);
    return notices;
}

}  // namespace discovery
