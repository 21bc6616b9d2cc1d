// Command yamux_peer is the far end of ostrel's multiplexer interop tests:
// one TCP connection, one session of the reference Go library on it, driven
// by the C++ test over a control stream.
//
// Every stream starts with a mode byte from its opener:
//
//	'C' control: "\n"-terminated commands, each answered by one line that
//	    starts with "ok" or "error" (see runCommand).
//	'X' exchange: a header (seed, length; both 32-bit big-endian), then
//	    length bytes of pattern(seed) and the opener's FIN. The other side
//	    answers at the same time with length bytes of pattern(^seed) and
//	    its own FIN. Both sides check every byte and the end of the stream.
//	    The library's Close ends reading as well as writing, so this side
//	    sends its FIN only once it has read everything; the C++ side
//	    half-closes as soon as it has written everything.
//	'E' echo: everything up to the opener's FIN is sent back, then FIN.
//	'R' reset watch: answer 'r', then read until the stream fails; the
//	    outcome is queued for the "waitreset" command.
//
// The peer opens streams of its own as commanded: 'X' exchanges, and 'F', an
// endless pattern the C++ side resets after reading a little.
//
// Stdout lines: "PORT <n>" when listening, "GOLOG <line>" for every line the
// library logs, "FAIL <text>" for every check that failed, and at the end
// "DONE failures=<n>". The exit status is 1 after any failure, including any
// "[ERR]" line of the library.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

var (
	listenAddr   = flag.String("listen", "", "listen on this TCP address and accept one connection")
	connectAddr  = flag.String("connect", "", "dial this TCP address")
	role         = flag.String("role", "", "multiplexer role: client or server")
	window       = flag.Uint("window", 0, "MaxStreamWindowSize (0 keeps the default)")
	backlog      = flag.Int("backlog", 0, "AcceptBacklog (0 keeps the default)")
	noAccept     = flag.Bool("noaccept", false, "never accept streams")
	keepalive    = flag.Duration("keepalive", 0, "keep-alive interval (0 disables keep-alive)")
	writeTimeout = flag.Duration("write-timeout", 0, "ConnectionWriteTimeout (0 keeps the default)")
)

var (
	outMu    sync.Mutex
	failures int
)

func say(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Printf(format+"\n", args...)
	os.Stdout.Sync()
}

func fail(format string, args ...interface{}) {
	text := fmt.Sprintf(format, args...)
	outMu.Lock()
	failures++
	outMu.Unlock()
	say("FAIL %s", text)
}

// logWatch passes the library's log lines to stdout and counts its errors.
type logWatch struct {
	mu      sync.Mutex
	pending []byte
}

func (w *logWatch) Write(p []byte) (int, error) {
	w.mu.Lock()
	defer w.mu.Unlock()
	w.pending = append(w.pending, p...)
	for {
		i := bytes.IndexByte(w.pending, '\n')
		if i < 0 {
			break
		}
		line := string(w.pending[:i])
		w.pending = w.pending[i+1:]
		fmt.Fprintln(os.Stderr, line)
		say("GOLOG %s", line)
		if strings.Contains(line, "[ERR]") {
			fail("library error: %s", line)
		}
	}
	return len(p), nil
}

// pattern is the byte sequence both sides generate from a seed: splitmix64
// outputs, least significant byte first.
type pattern struct {
	state uint64
	word  [8]byte
	used  int
}

func newPattern(seed uint32) *pattern { return &pattern{state: uint64(seed), used: 8} }

func (p *pattern) fill(b []byte) {
	for i := range b {
		if p.used == 8 {
			p.state += 0x9e3779b97f4a7c15
			z := p.state
			z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9
			z = (z ^ (z >> 27)) * 0x94d049bb133111eb
			z ^= z >> 31
			binary.LittleEndian.PutUint64(p.word[:], z)
			p.used = 0
		}
		b[i] = p.word[p.used]
		p.used++
	}
}

// chunkSize varies the write sizes so that frames straddle window edges.
func chunkSize(i int) int { return 1 + (i*7919)%90000 }

func writePattern(w io.Writer, seed uint32, length int) error {
	p := newPattern(seed)
	buf := make([]byte, 90000)
	for i, left := 0, length; left > 0; i++ {
		n := chunkSize(i)
		if n > left {
			n = left
		}
		p.fill(buf[:n])
		if _, err := w.Write(buf[:n]); err != nil {
			return fmt.Errorf("write at %d of %d: %v", length-left, length, err)
		}
		left -= n
	}
	return nil
}

// readPattern reads length bytes of pattern(seed) and then expects the end
// of the stream.
func readPattern(r io.Reader, seed uint32, length int) error {
	p := newPattern(seed)
	buf := make([]byte, 64*1024)
	want := make([]byte, len(buf))
	got := 0
	for got < length {
		limit := len(buf)
		if length-got < limit {
			limit = length - got
		}
		n, err := r.Read(buf[:limit])
		if n > 0 {
			p.fill(want[:n])
			if i := firstDifference(buf[:n], want[:n]); i >= 0 {
				return fmt.Errorf("byte %d of %d differs", got+i, length)
			}
			got += n
		}
		if err != nil {
			return fmt.Errorf("read at %d of %d: %v", got, length, err)
		}
	}
	n, err := r.Read(buf[:1])
	if n != 0 || err != io.EOF {
		return fmt.Errorf("after %d bytes expected the end of the stream, got %d bytes, %v", length, n, err)
	}
	return nil
}

func firstDifference(a, b []byte) int {
	for i := range a {
		if a[i] != b[i] {
			return i
		}
	}
	return -1
}

// exchange runs the 'X' protocol from the opener's side.
func exchange(s *yamux.Stream, seed uint32, length int) error {
	var hdr [9]byte
	hdr[0] = 'X'
	binary.BigEndian.PutUint32(hdr[1:], seed)
	binary.BigEndian.PutUint32(hdr[5:], uint32(length))
	if _, err := s.Write(hdr[:]); err != nil {
		return err
	}
	written := make(chan error, 1)
	go func() { written <- writePattern(s, seed, length) }()
	rerr := readPattern(s, ^seed, length)
	werr := <-written
	if rerr != nil {
		return fmt.Errorf("stream %d reading: %v", s.StreamID(), rerr)
	}
	if werr != nil {
		return fmt.Errorf("stream %d writing: %v", s.StreamID(), werr)
	}
	return nil
}

func answerExchange(s *yamux.Stream) error {
	var hdr [8]byte
	if _, err := io.ReadFull(s, hdr[:]); err != nil {
		return fmt.Errorf("exchange header: %v", err)
	}
	seed := binary.BigEndian.Uint32(hdr[:])
	length := int(binary.BigEndian.Uint32(hdr[4:]))
	written := make(chan error, 1)
	go func() { written <- writePattern(s, ^seed, length) }()
	rerr := readPattern(s, seed, length)
	werr := <-written
	if rerr != nil {
		return fmt.Errorf("answering stream %d (seed %d) reading: %v", s.StreamID(), seed, rerr)
	}
	if werr != nil {
		return fmt.Errorf("answering stream %d (seed %d) writing: %v", s.StreamID(), seed, werr)
	}
	return nil
}

func echo(s *yamux.Stream) error {
	data, err := io.ReadAll(s)
	if err != nil {
		return fmt.Errorf("echo stream %d: %v", s.StreamID(), err)
	}
	if _, err := s.Write(data); err != nil {
		return fmt.Errorf("echo stream %d: %v", s.StreamID(), err)
	}
	return s.Close()
}

type peer struct {
	sess    *yamux.Session
	resets  chan string // outcomes of 'R' streams
	nextTag uint32
	tagMu   sync.Mutex
}

func (p *peer) seeds(n int) uint32 {
	p.tagMu.Lock()
	defer p.tagMu.Unlock()
	base := 0x60000000 + p.nextTag
	p.nextTag += uint32(n)
	return base
}

func (p *peer) serve(s *yamux.Stream) {
	defer s.Close()
	var mode [1]byte
	if _, err := io.ReadFull(s, mode[:]); err != nil {
		if !p.sess.IsClosed() {
			fail("stream %d mode byte: %v", s.StreamID(), err)
		}
		return
	}
	var err error
	switch mode[0] {
	case 'C':
		err = p.control(s)
	case 'X':
		err = answerExchange(s)
	case 'E':
		err = echo(s)
	case 'R':
		// The library drops what it holds for a stream once the stream is
		// reset, so the opener waits for this byte before resetting.
		if _, err := s.Write([]byte{'r'}); err != nil {
			p.resets <- fmt.Sprintf("0 %v", err)
			return
		}
		n, rerr := io.Copy(io.Discard, s)
		if rerr == nil {
			rerr = io.EOF
		}
		p.resets <- fmt.Sprintf("%d %v", n, rerr)
	default:
		err = fmt.Errorf("stream %d: unknown mode %q", s.StreamID(), mode[0])
	}
	if err != nil {
		fail("%v", err)
	}
}

func (p *peer) control(s *yamux.Stream) error {
	in := bufio.NewReader(s)
	for {
		line, err := in.ReadString('\n')
		if err != nil {
			// The test ends by closing the session; an ending stream is normal.
			return nil
		}
		reply := p.runCommand(strings.Fields(line))
		if _, err := io.WriteString(s, reply+"\n"); err != nil {
			return fmt.Errorf("control reply: %v", err)
		}
	}
}

func intArg(args []string, i int) int {
	if i >= len(args) {
		return -1
	}
	v, err := strconv.Atoi(args[i])
	if err != nil {
		return -1
	}
	return v
}

// runCommand carries out one control command:
//
//	open <n> <bytes>   n concurrent 'X' exchanges opened by this side
//	ping <n>           n pings; "ok <min ns> <max ns>"
//	goaway             send GoAway
//	tryopen            open a stream: "ok" or "error <the library's error>"
//	waitreset          the outcome of the next 'R' stream: "ok <bytes> <error>"
//	flood              an 'F' stream written until it fails: "ok <bytes> <error>"
//	streams            "ok <open streams>"
func (p *peer) runCommand(args []string) string {
	if len(args) == 0 {
		return "error empty command"
	}
	switch args[0] {
	case "open":
		n, length := intArg(args, 1), intArg(args, 2)
		if n < 0 || length < 0 {
			return "error usage: open <n> <bytes>"
		}
		base := p.seeds(n)
		errs := make(chan error, n)
		for i := 0; i < n; i++ {
			go func(seed uint32) {
				s, err := p.sess.OpenStream()
				if err != nil {
					errs <- fmt.Errorf("open: %v", err)
					return
				}
				defer s.Close()
				errs <- exchange(s, seed, length)
			}(base + uint32(i))
		}
		var first error
		for i := 0; i < n; i++ {
			if err := <-errs; err != nil && first == nil {
				first = err
			}
		}
		if first != nil {
			return "error " + first.Error()
		}
		return "ok"
	case "ping":
		n := intArg(args, 1)
		if n < 1 {
			return "error usage: ping <n>"
		}
		var lo, hi time.Duration
		for i := 0; i < n; i++ {
			rtt, err := p.sess.Ping()
			if err != nil {
				return "error ping: " + err.Error()
			}
			if i == 0 || rtt < lo {
				lo = rtt
			}
			if rtt > hi {
				hi = rtt
			}
		}
		return fmt.Sprintf("ok %d %d", lo.Nanoseconds(), hi.Nanoseconds())
	case "goaway":
		if err := p.sess.GoAway(); err != nil {
			return "error goaway: " + err.Error()
		}
		return "ok"
	case "tryopen":
		s, err := p.sess.OpenStream()
		if err != nil {
			return "error " + err.Error()
		}
		s.Close()
		return "ok"
	case "waitreset":
		select {
		case outcome := <-p.resets:
			return "ok " + outcome
		case <-time.After(20 * time.Second):
			return "error no reset stream ended"
		}
	case "flood":
		s, err := p.sess.OpenStream()
		if err != nil {
			return "error open: " + err.Error()
		}
		defer s.Close()
		if _, err := s.Write([]byte{'F'}); err != nil {
			return "error write: " + err.Error()
		}
		s.SetWriteDeadline(time.Now().Add(20 * time.Second))
		pat := newPattern(p.seeds(1))
		buf := make([]byte, 16*1024)
		written := 0
		for {
			pat.fill(buf)
			n, err := s.Write(buf)
			written += n
			if err != nil {
				return fmt.Sprintf("ok %d %v", written, err)
			}
		}
	case "streams":
		return fmt.Sprintf("ok %d", p.sess.NumStreams())
	}
	return "error unknown command " + args[0]
}

func connect() (net.Conn, error) {
	if *listenAddr != "" {
		ln, err := net.Listen("tcp", *listenAddr)
		if err != nil {
			return nil, err
		}
		defer ln.Close()
		say("PORT %d", ln.Addr().(*net.TCPAddr).Port)
		return ln.Accept()
	}
	if *connectAddr != "" {
		return net.DialTimeout("tcp", *connectAddr, 10*time.Second)
	}
	return nil, errors.New("one of -listen and -connect is required")
}

func main() {
	flag.Parse()
	conn, err := connect()
	if err != nil {
		fail("connect: %v", err)
		os.Exit(2)
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = &logWatch{}
	cfg.EnableKeepAlive = *keepalive > 0
	if *keepalive > 0 {
		cfg.KeepAliveInterval = *keepalive
	}
	if *window > 0 {
		cfg.MaxStreamWindowSize = uint32(*window)
	}
	if *backlog > 0 {
		cfg.AcceptBacklog = *backlog
	}
	if *writeTimeout > 0 {
		cfg.ConnectionWriteTimeout = *writeTimeout
	}
	var sess *yamux.Session
	switch *role {
	case "client":
		sess, err = yamux.Client(conn, cfg)
	case "server":
		sess, err = yamux.Server(conn, cfg)
	default:
		err = fmt.Errorf("unknown role %q", *role)
	}
	if err != nil {
		fail("session: %v", err)
		os.Exit(2)
	}
	p := &peer{sess: sess, resets: make(chan string, 16)}
	if !*noAccept {
		go func() {
			for {
				s, err := sess.AcceptStream()
				if err != nil {
					return
				}
				go p.serve(s)
			}
		}()
	}
	<-sess.CloseChan()
	outMu.Lock()
	n := failures
	outMu.Unlock()
	say("DONE failures=%d", n)
	if n > 0 {
		os.Exit(1)
	}
}
