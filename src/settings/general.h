#pragma once
// The client's per-user settings: free functions, each opens the store, does one thing on one
// named value, closes it again and reports success as a Boolean. None raises.
#include <QString>

#include <cstdint>

bool DeleteSetting(const QString& Name);
bool ReadSettingString(const QString& Name, QString& Value);
bool ReadSettingInteger(const QString& Name, int32_t& Value);
bool ReadSettingBool(const QString& Name, bool& Value);
bool GetSettingBool(const QString& Name);
bool WriteSettingString(const QString& Name, const QString& Value);
bool WriteSettingInteger(const QString& Name, int32_t Value);
bool WriteSettingBool(const QString& Name, bool Value);
bool ReadProtectedSetting(const QString& Name, QString& Value);
bool WriteProtectedSetting(const QString& Name, const QString& Value);
