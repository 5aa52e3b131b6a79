"""Sentences of everyday voice messages in six languages, made from a few hundred words each.

A sentence is an opener, a clause (subject and verb, an object, a place, a time) or a question, and
sometimes a closer. The held-out sentences (for the test) and the demo chat's own sentences never
reach training.
"""
import random

LANGUAGES = ["en", "de", "es", "fr", "pt", "it"]

WORDS = {
    "en": dict(
        opener=["Hi.", "Hello.", "Hey, it's me.", "Good morning.", "Good evening.", "Listen.", "Okay.",
                "Sorry, I was busy.", "Just a quick message.", "Hi, are you there?"],
        subject=["I need", "I bought", "we want", "she found", "he forgot", "my sister will bring", "they sold",
                 "I can't find", "we have", "my father lost", "you left", "the kids broke", "I ordered",
                 "my boss wants", "our neighbour took", "I already paid for", "we still need", "he fixed",
                 "she is cleaning", "I will call about"],
        object=["the keys", "some bread", "the car", "a new phone", "the tickets", "two bottles of water",
                "the red bag", "the old chair", "some coffee", "the small table", "a birthday cake", "the report",
                "my glasses", "the blue jacket", "three apples", "the documents", "a present for mum",
                "the heavy box", "some fresh fruit", "the photos", "the big umbrella", "the charger",
                "the green shirt", "a bottle of wine", "the train tickets", "the laptop", "five eggs",
                "the washing machine", "the garden door", "a cheap flight"],
        place=["at the station", "in the kitchen", "at the office", "near the park", "in the garage",
               "at the market", "in my room", "at the hospital", "at school", "in the city centre",
               "at the airport", "on the bus", "at the bakery", "in the car", "at home", "at the gym",
               "near the bridge", "at the restaurant"],
        time=["tomorrow", "tonight", "this morning", "next week", "on Monday", "on Friday", "right now",
              "after lunch", "before dinner", "at six o'clock", "at nine", "later today", "on Sunday",
              "this afternoon", "in ten minutes", "yesterday evening"],
        question=["Can you call me back", "Do you have time", "Are you coming", "Did you see the message",
                  "Can you pick me up", "Where are you", "Should I bring something", "Is everything okay",
                  "Do you need help", "What time is the party"],
        closer=["Thanks.", "See you later.", "Bye.", "Call me.", "Thank you so much.", "Love you.",
                "Have a nice day.", "Speak soon.", "Take care.", "No problem."],
    ),
    "de": dict(
        opener=["Hallo.", "Hi, ich bin's.", "Guten Morgen.", "Guten Abend.", "Hör mal.", "Also.",
                "Entschuldigung, ich war beschäftigt.", "Nur eine kurze Nachricht.", "Na, wie geht's?", "Hallo, bist du da?"],
        subject=["ich brauche", "ich habe", "wir suchen", "sie hat", "er vergisst", "meine Schwester bringt",
                 "sie verkaufen", "ich finde", "wir haben", "mein Vater verliert", "du hast", "die Kinder holen",
                 "ich bestelle", "mein Chef will", "unser Nachbar nimmt", "ich bezahle", "wir brauchen noch",
                 "er repariert", "sie putzt", "ich kaufe"],
        object=["den Schlüssel", "das Brot", "das Auto", "ein neues Handy", "die Karten", "zwei Flaschen Wasser",
                "die rote Tasche", "den alten Stuhl", "etwas Kaffee", "den kleinen Tisch", "einen Kuchen",
                "den Bericht", "meine Brille", "die blaue Jacke", "drei Äpfel", "die Unterlagen", "ein Geschenk",
                "die schwere Kiste", "frisches Obst", "die Fotos", "den großen Schirm", "das Ladegerät",
                "das grüne Hemd", "eine Flasche Wein", "die Fahrkarten", "den Laptop", "fünf Eier",
                "die Waschmaschine", "die Gartentür", "einen billigen Flug"],
        place=["am Bahnhof", "in der Küche", "im Büro", "beim Park", "in der Garage", "auf dem Markt",
               "in meinem Zimmer", "im Krankenhaus", "in der Schule", "in der Stadt", "am Flughafen", "im Bus",
               "bei der Bäckerei", "im Auto", "zu Hause", "im Fitnessstudio", "an der Brücke", "im Restaurant"],
        time=["morgen", "heute Abend", "heute Morgen", "nächste Woche", "am Montag", "am Freitag", "jetzt",
              "nach dem Mittagessen", "vor dem Essen", "um sechs Uhr", "um neun", "später", "am Sonntag",
              "heute Nachmittag", "in zehn Minuten", "gestern Abend"],
        question=["Kannst du mich zurückrufen", "Hast du Zeit", "Kommst du mit", "Hast du die Nachricht gesehen",
                  "Kannst du mich abholen", "Wo bist du", "Soll ich etwas mitbringen", "Ist alles in Ordnung",
                  "Brauchst du Hilfe", "Wann beginnt die Feier"],
        closer=["Danke.", "Bis später.", "Tschüss.", "Ruf mich an.", "Vielen Dank.", "Hab dich lieb.",
                "Schönen Tag noch.", "Bis bald.", "Pass auf dich auf.", "Kein Problem."],
    ),
    "es": dict(
        opener=["Hola.", "Hola, soy yo.", "Buenos días.", "Buenas noches.", "Oye.", "Vale.",
                "Perdona, estaba ocupado.", "Solo un mensaje rápido.", "¿Qué tal?", "Hola, ¿estás ahí?"],
        subject=["necesito", "compré", "queremos", "ella encontró", "él olvidó", "mi hermana trae",
                 "ellos vendieron", "no encuentro", "tenemos", "mi padre perdió", "dejaste", "los niños rompieron",
                 "pedí", "mi jefe quiere", "el vecino tomó", "ya pagué", "todavía necesitamos", "él arregló",
                 "ella limpia", "voy a comprar"],
        object=["las llaves", "el pan", "el coche", "un teléfono nuevo", "las entradas", "dos botellas de agua",
                "la bolsa roja", "la silla vieja", "un poco de café", "la mesa pequeña", "un pastel", "el informe",
                "mis gafas", "la chaqueta azul", "tres manzanas", "los documentos", "un regalo para mamá",
                "la caja pesada", "fruta fresca", "las fotos", "el paraguas grande", "el cargador",
                "la camisa verde", "una botella de vino", "los billetes de tren", "el portátil", "cinco huevos",
                "la lavadora", "la puerta del jardín", "un vuelo barato"],
        place=["en la estación", "en la cocina", "en la oficina", "cerca del parque", "en el garaje",
               "en el mercado", "en mi cuarto", "en el hospital", "en el colegio", "en el centro", "en el aeropuerto",
               "en el autobús", "en la panadería", "en el coche", "en casa", "en el gimnasio", "cerca del puente",
               "en el restaurante"],
        time=["mañana", "esta noche", "esta mañana", "la semana que viene", "el lunes", "el viernes", "ahora mismo",
              "después de comer", "antes de cenar", "a las seis", "a las nueve", "más tarde", "el domingo",
              "esta tarde", "en diez minutos", "ayer por la noche"],
        question=["¿Me puedes llamar", "¿Tienes tiempo", "¿Vienes", "¿Viste el mensaje", "¿Me puedes recoger",
                  "¿Dónde estás", "¿Llevo algo", "¿Está todo bien", "¿Necesitas ayuda", "¿A qué hora es la fiesta"],
        closer=["Gracias.", "Hasta luego.", "Adiós.", "Llámame.", "Muchas gracias.", "Te quiero.",
                "Que tengas un buen día.", "Hablamos pronto.", "Cuídate.", "No pasa nada."],
    ),
    "fr": dict(
        opener=["Salut.", "Coucou, c'est moi.", "Bonjour.", "Bonsoir.", "Écoute.", "Bon.",
                "Désolé, j'étais occupé.", "Juste un petit message.", "Ça va ?", "Allô, tu es là ?"],
        subject=["j'ai besoin de", "j'ai acheté", "nous voulons", "elle a trouvé", "il a oublié", "ma sœur apporte",
                 "ils ont vendu", "je ne trouve pas", "nous avons", "mon père a perdu", "tu as laissé",
                 "les enfants ont cassé", "j'ai commandé", "mon chef veut", "le voisin a pris", "j'ai déjà payé",
                 "nous cherchons", "il a réparé", "elle nettoie", "je vais acheter"],
        object=["les clés", "du pain", "la voiture", "un nouveau téléphone", "les billets", "deux bouteilles d'eau",
                "le sac rouge", "la vieille chaise", "du café", "la petite table", "un gâteau", "le rapport",
                "mes lunettes", "la veste bleue", "trois pommes", "les papiers", "un cadeau pour maman",
                "la grosse boîte", "des fruits frais", "les photos", "le grand parapluie", "le chargeur",
                "la chemise verte", "une bouteille de vin", "les billets de train", "l'ordinateur", "cinq œufs",
                "la machine à laver", "la porte du jardin", "un vol pas cher"],
        place=["à la gare", "dans la cuisine", "au bureau", "près du parc", "dans le garage", "au marché",
               "dans ma chambre", "à l'hôpital", "à l'école", "en ville", "à l'aéroport", "dans le bus",
               "à la boulangerie", "dans la voiture", "à la maison", "à la salle de sport", "près du pont",
               "au restaurant"],
        time=["demain", "ce soir", "ce matin", "la semaine prochaine", "lundi", "vendredi", "tout de suite",
              "après le déjeuner", "avant le dîner", "à six heures", "à neuf heures", "plus tard", "dimanche",
              "cet après-midi", "dans dix minutes", "hier soir"],
        question=["Tu peux me rappeler", "Tu as le temps", "Tu viens", "Tu as vu le message", "Tu peux venir me chercher",
                  "Tu es où", "J'apporte quelque chose", "Tout va bien", "Tu as besoin d'aide", "La fête est à quelle heure"],
        closer=["Merci.", "À plus tard.", "Au revoir.", "Appelle-moi.", "Merci beaucoup.", "Je t'embrasse.",
                "Bonne journée.", "À bientôt.", "Prends soin de toi.", "Pas de problème."],
    ),
    "pt": dict(
        opener=["Oi.", "Olá, sou eu.", "Bom dia.", "Boa noite.", "Olha.", "Tá bom.",
                "Desculpa, estava ocupado.", "Só uma mensagem rápida.", "Tudo bem?", "Oi, você está aí?"],
        subject=["eu preciso de", "eu comprei", "nós queremos", "ela encontrou", "ele esqueceu", "minha irmã traz",
                 "eles venderam", "eu não acho", "nós temos", "meu pai perdeu", "você deixou", "as crianças quebraram",
                 "eu pedi", "meu chefe quer", "o vizinho levou", "eu já paguei", "ainda precisamos de", "ele consertou",
                 "ela está limpando", "eu vou comprar"],
        object=["as chaves", "o pão", "o carro", "um telefone novo", "os ingressos", "duas garrafas de água",
                "a bolsa vermelha", "a cadeira velha", "um pouco de café", "a mesa pequena", "um bolo", "o relatório",
                "os meus óculos", "a jaqueta azul", "três maçãs", "os documentos", "um presente para a mãe",
                "a caixa pesada", "frutas frescas", "as fotos", "o guarda-chuva grande", "o carregador",
                "a camisa verde", "uma garrafa de vinho", "as passagens de trem", "o computador", "cinco ovos",
                "a máquina de lavar", "a porta do jardim", "um voo barato"],
        place=["na estação", "na cozinha", "no escritório", "perto do parque", "na garagem", "no mercado",
               "no meu quarto", "no hospital", "na escola", "no centro", "no aeroporto", "no ônibus", "na padaria",
               "no carro", "em casa", "na academia", "perto da ponte", "no restaurante"],
        time=["amanhã", "hoje à noite", "hoje de manhã", "na semana que vem", "na segunda", "na sexta", "agora",
              "depois do almoço", "antes do jantar", "às seis", "às nove", "mais tarde", "no domingo",
              "hoje à tarde", "em dez minutos", "ontem à noite"],
        question=["Você pode me ligar", "Você tem tempo", "Você vem", "Você viu a mensagem", "Você pode me buscar",
                  "Onde você está", "Eu levo alguma coisa", "Está tudo bem", "Você precisa de ajuda", "Que horas é a festa"],
        closer=["Obrigado.", "Até mais tarde.", "Tchau.", "Me liga.", "Muito obrigado.", "Te amo.",
                "Tenha um bom dia.", "Até logo.", "Se cuida.", "Sem problema."],
    ),
    "it": dict(
        opener=["Ciao.", "Ciao, sono io.", "Buongiorno.", "Buonasera.", "Senti.", "Allora.",
                "Scusa, ero impegnato.", "Solo un messaggio veloce.", "Come va?", "Pronto, ci sei?"],
        subject=["ho bisogno di", "ho comprato", "vogliamo", "lei ha trovato", "lui ha dimenticato",
                 "mia sorella porta", "hanno venduto", "non trovo", "abbiamo", "mio padre ha perso", "hai lasciato",
                 "i bambini hanno rotto", "ho ordinato", "il mio capo vuole", "il vicino ha preso", "ho già pagato",
                 "cerchiamo", "lui ha riparato", "lei pulisce", "vado a comprare"],
        object=["le chiavi", "il pane", "la macchina", "un telefono nuovo", "i biglietti", "due bottiglie d'acqua",
                "la borsa rossa", "la sedia vecchia", "un po' di caffè", "il tavolino", "una torta", "il rapporto",
                "i miei occhiali", "la giacca blu", "tre mele", "i documenti", "un regalo per la mamma",
                "la scatola pesante", "frutta fresca", "le foto", "l'ombrello grande", "il caricatore",
                "la camicia verde", "una bottiglia di vino", "i biglietti del treno", "il computer", "cinque uova",
                "la lavatrice", "la porta del giardino", "un volo economico"],
        place=["alla stazione", "in cucina", "in ufficio", "vicino al parco", "in garage", "al mercato",
               "in camera mia", "all'ospedale", "a scuola", "in centro", "all'aeroporto", "sull'autobus",
               "al forno", "in macchina", "a casa", "in palestra", "vicino al ponte", "al ristorante"],
        time=["domani", "stasera", "stamattina", "la settimana prossima", "lunedì", "venerdì", "adesso",
              "dopo pranzo", "prima di cena", "alle sei", "alle nove", "più tardi", "domenica",
              "oggi pomeriggio", "tra dieci minuti", "ieri sera"],
        question=["Mi puoi richiamare", "Hai tempo", "Vieni anche tu", "Hai visto il messaggio", "Mi puoi venire a prendere",
                  "Dove sei", "Porto qualcosa", "Va tutto bene", "Hai bisogno di aiuto", "A che ora è la festa"],
        closer=["Grazie.", "A dopo.", "Ciao ciao.", "Chiamami.", "Grazie mille.", "Ti voglio bene.",
                "Buona giornata.", "A presto.", "Stammi bene.", "Nessun problema."],
    ),
}

# The demo chat speaks these; training never sees them.
DEMO_SENTENCES = {
    "Hey, it's me.", "Talk to you soon.", "Hallo, ich bin gleich da.", "Bis gleich.", "Hola, ¿qué tal?",
    "Salut, c'est moi.", "Oi, tudo bem?", "Grazie ancora per l'aiuto di ieri sera.",
}

HELD_OUT_SEED = 20261214
HELD_OUT_PER_LANGUAGE = 12


def capitalised(text):
    return text[:1].upper() + text[1:]


def clause(words, rng):
    parts = [words["subject"][rng.randrange(len(words["subject"]))], words["object"][rng.randrange(len(words["object"]))]]
    if rng.random() < 0.6:
        parts.append(words["place"][rng.randrange(len(words["place"]))])
    if rng.random() < 0.6:
        parts.append(words["time"][rng.randrange(len(words["time"]))])
    return capitalised(" ".join(parts)) + "."


def question(words, rng):
    text = words["question"][rng.randrange(len(words["question"]))]
    if rng.random() < 0.5:
        text += " " + words["time"][rng.randrange(len(words["time"]))]
    return text + "?"


def sentence(language, rng):
    """One message of one to three sentences."""
    words = WORDS[language]
    pieces = []
    if rng.random() < 0.3:
        pieces.append(words["opener"][rng.randrange(len(words["opener"]))])
    pieces.append(question(words, rng) if rng.random() < 0.25 else clause(words, rng))
    if rng.random() < 0.25:
        pieces.append(words["closer"][rng.randrange(len(words["closer"]))])
    text = " ".join(pieces)
    if language == "fr":
        text = text.replace("?", " ?").replace("  ?", " ?")
    return text


def held_out():
    """(language, sentence) pairs for the test, fixed by their seed."""
    rng = random.Random(HELD_OUT_SEED)
    out = []
    for language in LANGUAGES:
        seen = set()
        while len(seen) < HELD_OUT_PER_LANGUAGE:
            words = WORDS[language]
            text = clause(words, rng)
            if text not in seen:
                seen.add(text)
                out.append((language, text))
    return out


def training_sentences(language, rng, excluded):
    while True:
        text = sentence(language, rng)
        if any(part in excluded or part in DEMO_SENTENCES for part in split_sentences(text)):
            continue
        yield text


def split_sentences(text):
    out, start = [], 0
    for i, c in enumerate(text):
        if c in ".?!" and (i + 1 == len(text) or text[i + 1] == " "):
            out.append(text[start:i + 1].strip())
            start = i + 1
    return [s for s in out if s]
