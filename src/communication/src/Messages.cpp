#include "communication/Messages.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace Vesk::communication {

Notification& Message::addNotificationFor(DomainAndAction key)
{
    return notifications.emplace_back(std::move(key));
}

boost::json::object encodeNotification(Notification const& notification)
{
    boost::json::object parameters;
    parameters.reserve(notification.parameters.size());
    for (auto const& [name, value] : notification.parameters)
        parameters.emplace(name, value);

    boost::json::object body;
    body.emplace("action", notification.key.action);
    body.emplace("parameters", std::move(parameters));

    boost::json::object envelope;
    envelope.emplace("domain", notification.key.domain);
    envelope.emplace("notification", std::move(body));
    return envelope;
}

boost::json::array encodeNotifications(std::vector<Notification> const& notifications)
{
    boost::json::array envelopes;
    envelopes.reserve(notifications.size());
    for (auto const& notification : notifications)
        envelopes.emplace_back(encodeNotification(notification));
    return envelopes;
}

std::string serializeNotification(Notification const& notification)
{
    return boost::json::serialize(encodeNotification(notification));
}

std::string serializeNotifications(std::vector<Notification> const& notifications)
{
    return boost::json::serialize(encodeNotifications(notifications));
}

Notification createReplyNotification(std::string const& rpcid)
{
    Message message;
    message.addNotificationFor({rpcDomain, "completed"}).addParameter("rpcid", rpcid);
    return message.notifications.front();
}

boost::json::value toJson(std::vector<std::string> const& texts)
{
    boost::json::array array;
    array.reserve(texts.size());
    for (auto const& text : texts)
        array.emplace_back(boost::json::string_view(text));
    return array;
}

} // namespace Vesk::communication
