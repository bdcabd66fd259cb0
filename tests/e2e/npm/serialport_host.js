// A host program on the npm serialport package, set up as for the instrument: opens PORT OPENS
// times, as a test suite does, asks for the identity on each open and prints the reply. On the
// second open it changes the speed on the open port and back, and prints the modem lines.
'use strict';
const { SerialPort, ReadlineParser } = require('serialport');
const { promisify } = require('util');

const [path, opens] = process.argv.slice(2);

// The next reply line, without its CR LF.
function nextLine(parser) {
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no reply from ${path} within 10 s`)), 10000);
        parser.once('data', (line) => {
            clearTimeout(timer);
            resolve(line);
        });
    });
}

async function main() {
    for (let i = 0; i < Number(opens); i++) {
        const port = new SerialPort({
            path, baudRate: 9600, dataBits: 7, parity: 'even', stopBits: 2, rtscts: true,
            autoOpen: false,
        });
        const call = (name, ...args) => promisify(port[name].bind(port))(...args);
        const parser = port.pipe(new ReadlineParser({ delimiter: '\r\n' }));
        await call('open');
        if (i === 1) {
            await call('update', { baudRate: 19200 });
            await call('update', { baudRate: 9600 });
            const lines = await call('get');
            console.log(`cts ${lines.cts} dsr ${lines.dsr} dcd ${lines.dcd}`);
        }
        const reply = nextLine(parser);
        await call('write', 'n\n');
        console.log(await reply);
        await call('close');
    }
}

main().catch((error) => {
    console.error(`serialport host: ${error.message}`);
    process.exit(1);
});
