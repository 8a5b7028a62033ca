/*
 * Builds the instance name from the base and the upper-case server id.
 */
#include "server/dnssd/service_description.h"

QZString MakeServiceInstanceName(const ServiceDescription& service, const QZUuid& serverId) {
    QZString id;
    serverId.ToStringUpper(id);
    return QZFormatString(u"%s-%s", service.instanceNameBase.GetText(), id.GetText());
}
