// The data endpoint: checks the form, then answers with a frame built from the published versions,
// or with the fault the tests set.
#include "tools/test_cloud/data_endpoint.h"

namespace qvsky::tools {

using service::testing::PolicyDataBuilder;
using service::testing::PolicySet;

// The API route is exact. The control route ends in '/', so the router hands Control the segments
// after it: "/test/control/data/fault/status/503" gives {"fault", "status", "503"}.
void DataEndpoint::AddRoutes(Router& router) {
    router.Add("/v4/client/data", [this](const Request& request, const auto&) { return Handle(request); });
    router.Add(std::string(kControlPrefix) + "data/",
               [this](const Request&, const std::vector<std::string>& arguments) { return Control(arguments); });
}

// Takes the lock so a reset cannot interleave with a request reading the fault. The credential and
// the blocklist reference stay as they are.
void DataEndpoint::Reset() {
    std::lock_guard lock(mutex_);
    fault_ = DataFault::None;
    faultStatus_ = 0;
    faultStallMs_ = 0;
    lastForm_.clear();
}

Reply DataEndpoint::Control(const std::vector<std::string>& arguments) {
    // A missing argument reads as 0. One that is not a whole decimal makes ParseNumber throw, and
    // a value beyond 32 bits is cut by the cast.
    const auto number = [&](size_t index) -> uint32_t {
        return index < arguments.size() ? static_cast<uint32_t>(ParseNumber(arguments[index])) : 0;
    };
    // The lines come out in the map's key order, not the order the client sent them. Before any
    // form is recorded, the body is empty.
    if (arguments.size() == 1 && arguments[0] == "last-form") {
        std::lock_guard lock(mutex_);
        std::string body;
        for (const auto& [name, value] : lastForm_) body += name + "=" + value + "\n";
        return Reply::Text(200, body);
    }
    // The fault name is looked up before the lock is taken, so an unknown name leaves the current
    // fault in place.
    if (arguments.size() >= 2 && arguments[0] == "fault") {
        static const std::map<std::string, DataFault> kFaults{
            {"none", DataFault::None},         {"status", DataFault::Status},
            {"empty", DataFault::EmptyBody},   {"truncated", DataFault::Truncated},
            {"stall", DataFault::Stall},       {"wrong-digest", DataFault::WrongDigest},
            {"bad-frame", DataFault::BadFrame}};
        const auto it = kFaults.find(arguments[1]);
        if (it == kFaults.end()) return Reply::Text(400, "unknown fault");
        std::lock_guard lock(mutex_);
        fault_ = it->second;
        // Both numbers are replaced on every fault command, with 0 for any argument left out.
        faultStatus_ = number(2);
        faultStallMs_ = number(3);
        return Reply::Text(200, "fault set");
    }
    return Reply::Text(404, "unknown data control");
}

Reply DataEndpoint::Handle(const Request& request) {
    // These checks run before the form is recorded, so a wrong method or content type leaves
    // last-form unchanged. The content type must match exactly apart from case, so any added
    // parameter fails.
    if (request.method != "POST") return Reply::Text(405, "POST only");
    if (Lower(request.Header("content-type")) != "application/x-www-form-urlencoded")
        return Reply::Text(400, "form expected");
    const auto form = ParseForm(request.body);
    std::lock_guard lock(mutex_);
    // The form is recorded even when the credential or field checks below reject the request, so
    // tests can read what a rejected client sent.
    lastForm_ = form;
    const auto field = [&](const char* name) {
        const auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
    };
    // The credential is checked before the other fields; an absent credential field compares as an
    // empty string.
    if (field("client_credential") != credential_) return Reply::Text(401, "unknown credential");
    const std::string since = field("changed_at");
    // agent and changed_at must be non-empty and format must be "binary". version and os only need
    // to be present, even with an empty value.
    if (field("agent").empty() || since.empty() || field("format") != "binary" || !form.count("version") ||
        !form.count("os"))
        return Reply::Text(400, "missing form field");
    // A changed_at that is not a whole decimal throws from here.
    const int64_t sinceValue = ParseNumber(since);

    // These faults replace the whole answer after validation. Truncated and WrongDigest fall
    // through and alter the frame that is built below.
    switch (fault_) {
        case DataFault::Status:
            return Reply::Text(faultStatus_, "data fault " + std::to_string(faultStatus_));
        case DataFault::EmptyBody:
            // The status is whatever the fault command gave, 0 if it gave none.
            return Reply{faultStatus_, "", "application/octet-stream"};
        case DataFault::BadFrame:
            return Reply{200, "this is no policy frame", "application/octet-stream"};
        case DataFault::Stall: {
            Reply reply;
            reply.stallBeforeMs = faultStallMs_;
            reply.closeWithoutReply = true;
            return reply;
        }
        default:
            break;
    }

    const auto versions = blocklist_.Versions();
    // The newest version is what the client should end up holding; with nothing published, current
    // is empty.
    const PolicySet current = versions.empty() ? PolicySet{} : versions.back().second;
    const PolicySet* base = nullptr;
    // The newest version published before the client's stamp; none (or since 0) gives a reset.
    if (sinceValue > 0)
        for (const auto& [time, set] : versions)
            if (time < sinceValue) base = &set;
    // The first argument is true exactly when no base was found. Example: with versions stamped
    // 100 and 200, a since of 150 makes base the version at 100. A since of 100 finds nothing
    // strictly earlier, so the client gets a reset.
    PolicyDataBuilder builder(base == nullptr, base ? *base : PolicySet{});
    // Entries of current that base lacks are added; with no base, every current entry is added.
    for (const auto& entry : current.ip)
        if (!base || !base->ip.count(entry)) builder.AddIpEntry(entry);
    for (const auto& entry : current.domain)
        if (!base || !base->domain.count(entry)) builder.AddDomainEntry(entry);
    // Removals exist only in a difference: entries of base that current no longer has.
    if (base) {
        for (const auto& entry : base->ip)
            if (!current.ip.count(entry)) builder.RemoveIpEntry(entry);
        for (const auto& entry : base->domain)
            if (!current.domain.count(entry)) builder.RemoveDomainEntry(entry);
    }
    // The wrong digest is requested after all entries are added, so the entries themselves match
    // an ordinary frame.
    if (fault_ == DataFault::WrongDigest) builder.WrongDigest();
    Reply reply;
    reply.body = builder.Build();
    // Half the built length, rounded down: a 101-byte frame is cut after 50 bytes.
    if (fault_ == DataFault::Truncated) reply.truncateAt = reply.body.size() / 2;
    return reply;
}

}  // namespace qvsky::tools
