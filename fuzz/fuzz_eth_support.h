#pragma once
// Configuration records for the Ethernet fuzz targets. Building a manager from
// the definition costs more than most inputs, so each kind is built once and
// put back to its first state before every input: a record's state is its
// bytes and whether an answer loaded it.

#include "u_DataManager.h"
#include "u_DataPacket.h"

#include <QByteArray>
#include <memory>
#include <vector>

class TFreshManager {
public:
    explicit TFreshManager(std::unique_ptr<TDataManager> m) : manager_(std::move(m)) {
        for (int i = 0; i < manager_->PacketCount(); ++i) {
            first_.push_back(manager_->Packet(i)->GetBuffer());
            loaded_.push_back(manager_->Packet(i)->Loaded());
        }
    }
    // The manager as it was built.
    TDataManager& Get() {
        for (int i = 0; i < manager_->PacketCount(); ++i) {
            manager_->Packet(i)->LoadBytes(first_[size_t(i)]);
            manager_->Packet(i)->SetLoaded(loaded_[size_t(i)]);
        }
        return *manager_;
    }

private:
    std::unique_ptr<TDataManager> manager_;
    std::vector<QByteArray> first_;
    std::vector<bool> loaded_;
};
