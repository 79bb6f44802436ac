// A small DNS responder on 127.0.0.1 for browser tests: answers MX questions from a
// table, any other name with "no such domain", so the program's discovery of a
// domain's sign-in provider never asks the network.
import { createSocket } from "node:dgram";

/** Reads the question's name (labels from offset 12); null when the packet is not one. */
function questionName(msg) {
  const labels = [];
  let i = 12;
  while (i < msg.length && msg[i] !== 0) {
    const n = msg[i];
    if (n > 63 || i + 1 + n > msg.length) return null;
    labels.push(msg.subarray(i + 1, i + 1 + n).toString("latin1").toLowerCase());
    i += 1 + n;
  }
  if (i + 5 > msg.length) return null;
  return { name: labels.join("."), end: i + 5, type: msg.readUInt16BE(i + 1) };
}

const u16 = (v) => {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(v);
  return b;
};
const encodeName = (name) => Buffer.concat([...name.split(".").map((l) => Buffer.concat([Buffer.from([l.length]), Buffer.from(l, "latin1")])), Buffer.from([0])]);

/** Starts the responder: `zones` maps a domain to its MX hosts. Resolves to {address, questions, stop}. */
export function startDNS(zones) {
  const sock = createSocket("udp4");
  const questions = [];
  sock.on("message", (msg, from) => {
    const q = questionName(msg);
    if (!q) return;
    questions.push(q.name);
    const hosts = q.type === 15 ? zones[q.name] : undefined;
    const known = q.name in zones;
    const answers = (hosts ?? []).map((h, i) => {
      const rdata = Buffer.concat([u16(10 * (i + 1)), encodeName(h)]);
      return Buffer.concat([u16(0xc00c), u16(15), u16(1), u16(0), u16(300), u16(rdata.length), rdata]);
    });
    const reply = Buffer.concat([msg.subarray(0, 2), u16(known ? 0x8180 : 0x8183), u16(1), u16(answers.length), u16(0), u16(0), msg.subarray(12, q.end), ...answers]);
    sock.send(reply, from.port, from.address);
  });
  return new Promise((resolve, reject) => {
    sock.once("error", reject);
    sock.bind(0, "127.0.0.1", () => {
      resolve({
        address: `127.0.0.1:${sock.address().port}`,
        questions,
        stop: () => new Promise((r) => sock.close(() => r())),
      });
    });
  });
}
