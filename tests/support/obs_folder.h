// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

namespace vantrel::test {

// A scratch OBS configuration folder, written the way OBS writes it.
class ObsFolder {
public:
    ObsFolder() { EXPECT_TRUE(dir_.isValid()); }

    QString path() const { return dir_.path(); }
    bool valid() const { return dir_.isValid(); }

    void write(const QString& relative, const QByteArray& content) const {
        const QString file_path = dir_.filePath(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file_path).path()));
        QFile file(file_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }
    // The WebSocket server's settings of OBS's 5.5 plugin, and OBS's own global.ini.
    void write_json(const QByteArray& content) const {
        write(QStringLiteral("plugin_config/obs-websocket/config.json"), content);
    }
    void write_ini(const QByteArray& content) const { write(QStringLiteral("global.ini"), content); }

private:
    QTemporaryDir dir_;
};

}  // namespace vantrel::test
