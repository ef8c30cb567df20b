#pragma once
// MqttClient: the main command front. It registers with the messaging
// adapter as "plomb<pid>", announces the service with a retained "online"
// report after every connection (the will says "offline"), and runs each
// received request primitive on a thread of its own against the service
// layer, the store and the recorder registry (a thread is reused once its
// command ends; commands that may wait on a source and those that wait on
// nothing have capped lanes of their own; once the stop has begun a command
// still waiting for a thread is dropped). Five primitives are answered on
// the requester's reply base.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/mqtt/mqtt.h"
#include "adapter/topic/topic.h"
#include "service/helper/helper.h"
#include "service/tools/service.h"

namespace plomb::service::mqtt {

class MqttClient : public Service {
 public:
  explicit MqttClient(std::shared_ptr<helper::Helper> helper);

  Status Init() override;
  // Registers with the adapter; returns after the first connection attempt.
  Status Start() override;
  // Nothing: the connection stays until the process ends, so the broker
  // publishes the will.
  Status Stop() override;

  // The adapter's handler: looks the primitive up and runs it on a thread
  // of its own; -1 for an unknown primitive.
  adapter::RetCode mqMessageHandler(const adapter::topic::Value& topic, std::string_view payload);

  const adapter::mqtt::Config& config() const { return config_; }

  using Handler = std::function<adapter::RetCode(const adapter::topic::Value&, const std::string&)>;
  struct Command {
    Handler run;
    bool waits;  // may wait on a source or a device: the waiting lane
  };

 private:
  adapter::RetCode pullVideo(const adapter::topic::Value& topic, const std::string& payload);
  adapter::RetCode healthCheck(const adapter::topic::Value& topic, const std::string& payload);
  adapter::RetCode record(const adapter::topic::Value& topic, const std::string& payload);
  adapter::RetCode archiveVideo(const adapter::topic::Value& topic, const std::string& payload);
  adapter::RetCode getVideo(const adapter::topic::Value& topic, const std::string& payload);
  adapter::RetCode getVideos(const adapter::topic::Value& topic, const std::string& payload);
  adapter::RetCode deleteVideo(const adapter::topic::Value& topic, const std::string& payload);
  adapter::RetCode updateVideo(const adapter::topic::Value& topic, const std::string& payload);

  adapter::mqtt::Config config_;
  std::shared_ptr<helper::Helper> helper_;
  std::map<std::string, Command, std::less<>> mapper_;  // filled by Init, read-only afterwards
};

std::shared_ptr<MqttClient> NewMqttClient(std::shared_ptr<helper::Helper> helper);

}  // namespace plomb::service::mqtt
