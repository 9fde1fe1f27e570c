package com.quenbridge.vemox.sdk;

import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The Java side of vemox.so's Java face: the natives the library exports
 * and the static methods it calls back. An object of a subclass is a card
 * reader lent to the library by readerAdd.
 */
public class Interface {
  static {
    System.load(System.getProperty("vemox.library"));
  }

  public static native boolean load(String deviceId, String globalPath, String localPath, String options,
                                    boolean trace);
  public static native int release();
  public static native String getProperty(String name);
  public static native void setProperty(String name, String value);
  public static native String enumProperty(String name, String previous);
  public static native int invoke(String method);
  public native int readerAdd();
  public static native void readerRemove(int slotId);

  // ---- the reader, as the library asks it

  public String getName() { return "Java reader"; }
  public String getManufacturer() { return "Quenbridge"; }
  public int getVersion() { return 0x0102; }
  public int getMaxTransmit() { return 0; }
  protected boolean present() { return false; }
  /** The ATR; protocol[0] the protocol chosen (0 T=0, 1 T=1). */
  protected byte[] open(int[] protocol) { return null; }
  protected byte[] send(byte[] command) { return null; }
  protected void close() {}

  /** The readers by slot id; the one being added answers for slot ids not known yet. */
  public static final Map<Integer, Interface> readers = new ConcurrentHashMap<>();
  public static volatile Interface adding;

  public int add() {
    adding = this;
    try {
      int slot = readerAdd();
      if (slot != 0) readers.put(slot, this);
      return slot;
    } finally {
      adding = null;
    }
  }

  private static Interface reader(int slotId) {
    Interface found = readers.get(slotId);
    return found != null ? found : adding;
  }

  // ---- the static callbacks

  public static final Map<String, byte[]> storage = new ConcurrentHashMap<>();
  public static final StringBuffer traced = new StringBuffer();
  public static volatile int traceLines;

  public static void trace(String text) {
    traced.append(text);
    traceLines++;
  }

  public static int storageGetSize(String name) {
    byte[] item = storage.get(name);
    return item == null ? 0 : item.length;
  }

  public static byte[] storageRead(String name) { return storage.get(name); }

  public static int storageWrite(String name, byte[] data) {
    storage.put(name, data == null ? new byte[0] : data.clone());
    return 0;
  }

  private static byte[] xor(byte[] data) {
    if (data == null) return new byte[0];
    byte[] out = data.clone();
    for (int i = 0; i < out.length; i++) out[i] ^= 0x5A;
    return out;
  }

  public static byte[] protectorEncrypt(byte[] data) { return xor(data); }
  public static byte[] protectorDecrypt(byte[] data) { return xor(data); }

  public static boolean cardPresent(int slotId) {
    Interface r = reader(slotId);
    return r != null && r.present();
  }

  public static byte[] cardOpen(int slotId, int[] protocol) {
    Interface r = reader(slotId);
    return r == null ? null : r.open(protocol);
  }

  public static byte[] cardSend(int slotId, byte[] command) {
    Interface r = reader(slotId);
    return r == null ? null : r.send(command);
  }

  public static void cardClose(int slotId) {
    Interface r = reader(slotId);
    if (r != null) r.close();
  }
}
