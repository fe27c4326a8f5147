// two devices
