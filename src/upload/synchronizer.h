#pragma once
// CONTRACT used by the agent loop. The implementation may add members and
// constructor parameters with defaults, but must keep these.
#include <memory>
#include <string>

#include "core/json.h"
#include "core/static_data.h"
#include "upload/synchronization_queue.h"

namespace qv {

class Synchronizer {
public:
    // token: the TOKEN file's content; static_data: shared with the loop.
    Synchronizer(std::string token, SynchronizationQueue& queue, std::shared_ptr<StaticData> static_data);
    ~Synchronizer();
    void start();                          // starts the uploader thread
    Json get_config();                     // current config; fetches synchronously while none
    Json send_packages(const Json& data);  // reply, or null after every attempt failed
    void stop();                           // sets the stop flag (ends back-off waits at once)
    void join();                           // waits for the thread
};

}  // namespace qv
