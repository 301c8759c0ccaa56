/*
 * Converts between option flags and settings JSON by walking OPTION_FLAGS, so a new row needs no
 * edit here.
 */
#include "settings/option_flags.h"

#include "settings/settings.h"

#include <string>

namespace hopwatch
{

OptionFlags remembered_flags(const Json& settings)
{
    OptionFlags flags;
    // Remembered::no rows keep the constructor's default: public_info starts true whatever the
    // settings hold.
    for (const OptionFlagInfo& info : OPTION_FLAGS)
        if (info.remembered != Remembered::no)
            flags[info.flag] = setting_flag(settings, info.key, info.on_by_default);
    return flags;
}

Json changed_flag_settings(const OptionFlags& flags)
{
    Json settings = Json::object();
    // Leaves out trace_all_ips, which is every_save and so written by every save anyway.
    for (const OptionFlagInfo& info : OPTION_FLAGS)
        if (info.remembered == Remembered::on_change)
            settings[std::string(info.key)] = flags[info.flag];
    return settings;
}

Json flag_values(const OptionFlags& flags)
{
    Json values = Json::object();
    // Unfiltered, so even unremembered flags such as enable_tracert get a key.
    for (const OptionFlagInfo& info : OPTION_FLAGS)
        values[std::string(info.key)] = flags[info.flag];
    return values;
}

} // namespace hopwatch
