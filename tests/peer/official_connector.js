// The official socket.io-client as a connector, for the round-trip benchmark: polling only,
// answers every "connector-command" with a "connector-result" carrying its id.
//   node official_connector.js <server url>
// Ends when its stdin closes.
"use strict";

const { io } = require("socket.io-client");

const socket = io(process.argv[2], { transports: ["polling"] });
socket.on("connector-command", (command) => {
  socket.emit("connector-result", { id: command && command.id, ok: true, error: null, data: null });
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
