#pragma once
// A descriptor held back for the moment the process runs out of them: given up, it lets one more
// be opened (a waiting connection accepted), and is taken again after. Windows sockets are not
// counted against such a limit, so there it holds nothing.
namespace platform {

class SpareDescriptor {
  public:
    SpareDescriptor() = default;
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    bool held() const { return fd_ >= 0; }
    // Takes one unless held; may fail (the rest of the program took the last one).
    void take();
    void give_up();

  private:
    int fd_ = -1;
};

}  // namespace platform
