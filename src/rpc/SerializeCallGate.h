// CSerializeCallGate: the calls of one serializer object run side by side,
// while reopening the object (Initialize, Unload, Reconnect) waits until
// the calls of other threads are out and keeps new ones waiting until it
// is done. The thread that reopens makes its own calls (Hello, Goodbye)
// through the closed gate, and may close it again inside.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/Types.h"

class CSerializeCallGate {
 public:
  CSerializeCallGate() = default;
  CSerializeCallGate(const CSerializeCallGate&) = delete;
  CSerializeCallGate& operator=(const CSerializeCallGate&) = delete;

  void Enter();
  void Leave();
  void Close();
  void Open();
  // True while a thread reopens the object.
  bool IsClosed();

  class Call {
   public:
    explicit Call(CSerializeCallGate& gate) : gate_(gate) { gate_.Enter(); }
    ~Call() { gate_.Leave(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    CSerializeCallGate& gate_;
  };

  class Closed {
   public:
    explicit Closed(CSerializeCallGate& gate) : gate_(gate) { gate_.Close(); }
    ~Closed() { gate_.Open(); }
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;

   private:
    CSerializeCallGate& gate_;
  };

 private:
  // Calls of the current thread inside this gate.
  u32 OwnCalls() const;
  void CountOwn(i32 step) const;

  std::mutex lock_;
  std::condition_variable changed_;
  u32 calls_ = 0;
  u32 closeDepth_ = 0;
  std::thread::id closer_;
};
