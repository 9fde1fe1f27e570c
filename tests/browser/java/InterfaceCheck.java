import com.quenbridge.vemox.sdk.Interface;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import javax.smartcardio.Card;
import javax.smartcardio.CardChannel;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.TerminalFactory;

/**
 * Drives vemox.so through its Java face as a Java program would:
 *   java -Dvemox.library=SO InterfaceCheck WORK [READER CERT PIN]
 * Prints "ok NAME" or "FAIL NAME: why" per check; exit code 1 when one failed.
 */
public class InterfaceCheck {
  static int failures;
  static Path work;

  static void check(String name, boolean ok, String why) {
    System.out.println((ok ? "ok " : "FAIL ") + name + (ok ? "" : ": " + why));
    if (!ok) failures++;
  }

  /** A reader with no card: only counts. */
  static class EmptyReader extends Interface {
    final String name;
    EmptyReader(String name) { this.name = name; }
    @Override public String getName() { return name; }
  }

  /** The PC/SC reader of the simulated card, reached through javax.smartcardio. */
  static class SmartCardIoReader extends Interface {
    final CardTerminal terminal;
    Card card;
    CardChannel channel;
    final AtomicInteger commands = new AtomicInteger();
    volatile int protocolSet = -1;
    SmartCardIoReader(CardTerminal terminal) { this.terminal = terminal; }
    @Override public String getName() { return "Java " + terminal.getName(); }
    @Override public int getMaxTransmit() { return 261; }
    @Override protected boolean present() {
      try { return terminal.isCardPresent(); } catch (Exception e) { return false; }
    }
    @Override protected byte[] open(int[] protocol) {
      try {
        if (card == null) {
          card = terminal.connect("*");
          channel = card.getBasicChannel();
        }
        protocolSet = card.getProtocol().equals("T=1") ? 1 : 0;
        protocol[0] = protocolSet;
        return card.getATR().getBytes();
      } catch (Exception e) {
        return null;
      }
    }
    @Override protected byte[] send(byte[] command) {
      try {
        commands.incrementAndGet();
        return channel.transmit(new CommandAPDU(command)).getBytes();
      } catch (Exception e) {
        System.err.println("cardSend: " + e);
        return null;
      }
    }
    @Override protected void close() {
      try { if (card != null) card.disconnect(false); } catch (Exception e) { }
      card = null;
      channel = null;
    }
  }

  public static void main(String[] args) throws Exception {
    work = Path.of(args[0]);
    String config = work.resolve("vemox.cfg").toString();

    check("before-load", Interface.invoke("Sign") == 1 && Interface.getProperty("Version") == null
          && new EmptyReader("early").add() == 0, "calls before load answered");

    Path trace = work.resolve("java-trace.txt");
    boolean first = Interface.load(null, config, null, "trace-path," + trace + "|storage|protector", true);
    boolean second = Interface.load("ignored", null, null, null, false);
    check("load-twice", first && second, "load gave " + first + ", " + second);
    String version = Interface.getProperty("Version");
    check("property", version != null && !version.isEmpty(), "Version " + version);
    check("release-counts", Interface.release() == 1 && Interface.getProperty("Version") != null,
          "the first release finalised");

    // Two threads at once: every answer stays whole.
    AtomicInteger bad = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 2; t++) {
      threads.add(new Thread(() -> {
        for (int i = 0; i < 200; i++) {
          Interface.setProperty("DataToBeSigned", "abc");
          String v = Interface.getProperty("Version");
          if (v == null || !v.equals(version)) bad.incrementAndGet();
          if (Interface.enumProperty("SlotList", "0") == null && Interface.getProperty("Version") == null)
            bad.incrementAndGet();
        }
      }));
    }
    for (Thread t : threads) t.start();
    for (Thread t : threads) t.join();
    check("two-threads", bad.get() == 0, bad.get() + " inconsistent answers");

    // Four readers at most.
    List<Integer> slots = new ArrayList<>();
    for (int i = 0; i < 4; i++) slots.add(new EmptyReader("Java empty " + i).add());
    int fifth = new EmptyReader("Java empty 4").add();
    check("four-readers", !slots.contains(0) && fifth == 0, "slots " + slots + ", fifth " + fifth);
    for (int slot : slots) Interface.readerRemove(slot);
    int again = new EmptyReader("Java empty again").add();
    check("reader-freed", again != 0, "no entry after the removals");
    Interface.readerRemove(again);

    if (args.length >= 4) checkCard(args[1], Files.readAllBytes(Path.of(args[2])), args[3]);

    int last = Interface.release();
    check("final-release", last == 0 && Interface.getProperty("Version") == null && Interface.invoke("Sign") == 1,
          "release gave " + last);
    check("trace-file", Files.exists(trace) && Files.readString(trace).contains("Plugin - GetProperty"),
          "no trace in " + trace);
    System.exit(failures == 0 ? 0 : 1);
  }

  static void checkCard(String readerName, byte[] certificate, String pin) throws Exception {
    CardTerminal terminal = TerminalFactory.getDefault().terminals().getTerminal(readerName);
    if (terminal == null) {
      check("card-reader", false, "no terminal " + readerName);
      return;
    }
    SmartCardIoReader reader = new SmartCardIoReader(terminal);
    int slot = reader.add();
    check("card-reader", slot != 0, "readerAdd failed");
    if (slot == 0) return;
    String data = "signed through a Java reader";
    String signature = null;
    int rv = -1;
    for (int attempt = 0; attempt < 40 && rv != 0; attempt++) {
      Interface.setProperty("ActiveSlot", Integer.toString(slot));
      Interface.setProperty("Certificate", Base64.getEncoder().encodeToString(certificate));
      Interface.setProperty("Password", pin);
      Interface.setProperty("DataToBeSigned", data);
      rv = Interface.invoke("Sign");
      if (rv != 0) Thread.sleep(500);
    }
    if (rv == 0) signature = Interface.getProperty("Signature");
    check("card-sign", rv == 0 && signature != null && !signature.isEmpty(), "Sign gave " + rv);
    check("card-protocol", reader.protocolSet == 1, "protocol " + reader.protocolSet);
    check("card-apdus", reader.commands.get() > 0, "no APDU went through Java");
    if (signature != null) Files.write(work.resolve("java.p7s"), Base64.getDecoder().decode(signature));
    Files.writeString(work.resolve("java.txt"), data);
    Interface.readerRemove(slot);
  }
}
