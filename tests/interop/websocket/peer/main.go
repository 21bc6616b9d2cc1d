// A WebSocket peer for the interop tests, written against the public API of
// gorilla/websocket.
//
// Server mode listens on -listen (port 0 picks one), prints "LISTEN <port>"
// and echoes every binary message of every connection back as one binary
// message. With -text it first sends a text message "hello". With -tls it
// serves wss:// with a self-signed certificate made at start for 127.0.0.1,
// ::1 and localhost, written in PEM form to -cert-out.
//
// Client mode dials -url, sends a ping it expects answered, then writes
// -bytes bytes of a seeded pattern as binary messages of varied sizes while
// reading the echo (the messages may come back split differently) and
// checking it byte for byte. It prints "OK <bytes>" and exits 0 on success,
// or prints the failure and exits 1.
package main

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"flag"
	"fmt"
	"math/big"
	mrand "math/rand"
	"net"
	"net/http"
	"os"
	"time"

	"github.com/gorilla/websocket"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "websocket_peer: "+format+"\n", args...)
	os.Exit(1)
}

func pattern(n int, seed int64) []byte {
	out := make([]byte, n)
	r := mrand.New(mrand.NewSource(seed))
	r.Read(out)
	return out
}

func selfSignedCert(certOut string) tls.Certificate {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		fail("key: %v", err)
	}
	tmpl := x509.Certificate{
		SerialNumber:          big.NewInt(time.Now().UnixNano()),
		Subject:               pkix.Name{CommonName: "ostrel interop"},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
		DNSNames:              []string{"localhost"},
		IPAddresses:           []net.IP{net.ParseIP("127.0.0.1"), net.ParseIP("::1")},
	}
	der, err := x509.CreateCertificate(rand.Reader, &tmpl, &tmpl, &key.PublicKey, key)
	if err != nil {
		fail("certificate: %v", err)
	}
	certPEM := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
	if err := os.WriteFile(certOut, certPEM, 0o644); err != nil {
		fail("writing %s: %v", certOut, err)
	}
	keyDER, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		fail("key encoding: %v", err)
	}
	keyPEM := pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDER})
	cert, err := tls.X509KeyPair(certPEM, keyPEM)
	if err != nil {
		fail("key pair: %v", err)
	}
	return cert
}

func serve(listen string, useTLS bool, certOut string, sendText bool) {
	upgrader := websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		conn, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return // the upgrader has answered
		}
		defer conn.Close()
		if sendText {
			if err := conn.WriteMessage(websocket.TextMessage, []byte("hello")); err != nil {
				return
			}
		}
		for {
			kind, data, err := conn.ReadMessage()
			if err != nil {
				return
			}
			if kind != websocket.BinaryMessage {
				fmt.Fprintf(os.Stderr, "websocket_peer: unexpected message type %d\n", kind)
				return
			}
			if err := conn.WriteMessage(websocket.BinaryMessage, data); err != nil {
				return
			}
		}
	})
	ln, err := net.Listen("tcp", listen)
	if err != nil {
		fail("listen: %v", err)
	}
	server := &http.Server{Handler: handler}
	if useTLS {
		if certOut == "" {
			fail("-tls needs -cert-out")
		}
		server.TLSConfig = &tls.Config{Certificates: []tls.Certificate{selfSignedCert(certOut)}}
		ln = tls.NewListener(ln, server.TLSConfig)
	}
	fmt.Printf("LISTEN %d\n", ln.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	if err := server.Serve(ln); err != nil {
		fail("serve: %v", err)
	}
}

func client(url string, total int, seed int64) {
	dialer := websocket.Dialer{HandshakeTimeout: 10 * time.Second}
	conn, _, err := dialer.Dial(url, nil)
	if err != nil {
		fail("dial: %v", err)
	}
	defer conn.Close()
	conn.SetReadDeadline(time.Now().Add(60 * time.Second))

	const pingData = "are you there"
	ponged := make(chan struct{})
	conn.SetPongHandler(func(data string) error {
		if data != pingData {
			fail("pong carried %q, want %q", data, pingData)
		}
		close(ponged)
		return nil
	})
	if err := conn.WriteControl(websocket.PingMessage, []byte(pingData), time.Now().Add(10*time.Second)); err != nil {
		fail("ping: %v", err)
	}

	data := pattern(total, seed)
	writeErr := make(chan error, 1)
	go func() {
		sizes := mrand.New(mrand.NewSource(seed + 1))
		for at := 0; at < len(data); {
			n := 1 + sizes.Intn(70000)
			if n > len(data)-at {
				n = len(data) - at
			}
			if err := conn.WriteMessage(websocket.BinaryMessage, data[at:at+n]); err != nil {
				writeErr <- err
				return
			}
			at += n
		}
		writeErr <- nil
	}()

	got := make([]byte, 0, total)
	for len(got) < total {
		kind, msg, err := conn.ReadMessage()
		if err != nil {
			fail("read after %d bytes: %v", len(got), err)
		}
		if kind != websocket.BinaryMessage {
			fail("unexpected message type %d", kind)
		}
		got = append(got, msg...)
	}
	if err := <-writeErr; err != nil {
		fail("write: %v", err)
	}
	if !bytes.Equal(got[:total], data) || len(got) != total {
		fail("echo differs from what was sent (%d bytes back)", len(got))
	}
	select {
	case <-ponged:
	default:
		fail("ping was not answered")
	}
	fmt.Printf("OK %d\n", total)
}

func main() {
	mode := flag.String("mode", "server", "server or client")
	listen := flag.String("listen", "127.0.0.1:0", "server: address to listen on")
	useTLS := flag.Bool("tls", false, "server: serve wss with a self-signed certificate")
	certOut := flag.String("cert-out", "", "server: where to write the certificate (PEM)")
	sendText := flag.Bool("text", false, "server: send a text message first")
	url := flag.String("url", "", "client: URL to dial")
	total := flag.Int("bytes", 1<<20, "client: bytes to send and expect back")
	seed := flag.Int64("seed", 1, "client: seed of the data and message sizes")
	flag.Parse()
	switch *mode {
	case "server":
		serve(*listen, *useTLS, *certOut, *sendText)
	case "client":
		client(*url, *total, *seed)
	default:
		fail("unknown mode %q", *mode)
	}
}
